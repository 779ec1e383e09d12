# MB/s against requests in flight from the transfer benchmark's summary.csv: one panel per path
# and direction; a line per suite for the component's MaxRequests settings, its default as a
# ring, and sftp one request at a time and with its defaults as crosses and triangles.
# gnuplot -e "csv='summary.csv'; png='transfer.png'" TransferPlot.gp

if (!exists("csv")) csv = "summary.csv"
if (!exists("png")) png = "transfer.png"

set terminal pngcairo size 1400,1000 font ",10"
set output png
set datafile separator ","
set logscale x 2
set autoscale x
set offsets graph 0.05, graph 0.05, 0, 0
set xtics (1, 4, 16, 64, 128, 256, 512, 1024)
set grid
set key outside right top vertical font ",8"
set xlabel "requests in flight"
set ylabel "MB/s (transfer alone, median)"

# Rows of one suite, path, direction and client: columns in_flight and transfer_mbps, sorted by
# requests in flight. which: "steps" (the component's numbered settings), "default", or an sftp
# setting.
rows(suite, path, dir, which) = sprintf("< awk -F, '$1==\"%s\" && $2==\"%s\" && $3==\"%s\" && $8>0 && %s {print $6\",\"$9}' '%s' | sort -t, -k1,1n", \
    suite, path, dir, \
    which eq "steps" ? "$4==\"component\" && $5!=\"default\"" : \
    which eq "default" ? "$4==\"component\" && $5==\"default\"" : sprintf("$4==\"sftp\" && $5==\"%s\"", which), csv)

suites = system(sprintf("awk -F, 'NR>1 && !seen[$1]++ {printf \"%%s \", $1}' '%s'", csv))
paths = system(sprintf("awk -F, 'NR>1 && !seen[$2]++ {printf \"%%s \", $2}' '%s'", csv))
dirs = "down up"

set multiplot layout words(paths), 2 title "Download and upload against sshd: component by MaxRequests beside sftp"
do for [p in paths] {
    do for [d in dirs] {
        set title sprintf("%s, %s", p, d eq "down" ? "download" : "upload")
        plot for [i=1:words(suites)] rows(word(suites, i), p, d, "steps") using 1:2 with linespoints lw 2 pt 7 lc i \
                 title sprintf("component %s", word(suites, i)), \
             for [i=1:words(suites)] rows(word(suites, i), p, d, "default") using 1:2 with points pt 6 ps 2.5 lc i \
                 title sprintf("component %s default", word(suites, i)), \
             for [i=1:words(suites)] rows(word(suites, i), p, d, "-R 1 -B 32768") using 1:2 with points pt 2 ps 2 lc i \
                 title sprintf("sftp -R 1 %s", word(suites, i)), \
             for [i=1:words(suites)] rows(word(suites, i), p, d, "plain") using 1:2 with points pt 9 ps 2 lc i \
                 title sprintf("sftp %s", word(suites, i))
    }
}
unset multiplot
