/*
 * Tab completion and line input for the interactive prompt. Complete splits the text before the
 * cursor into words and decides whether the word being typed is a command name, an option, or a
 * remote or local path. It gathers the candidate names, and Choose turns them into text to insert
 * or a sorted list of choices. CLineEditor wires libedit to OnTab through the client data pointer.
 * OnTab inserts the text or prints the choices in columns, and ReadLine returns lines and records
 * the non-blank ones in history.
 */
#include "CLineEditor.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "CShell.h"
#include "CommandWords.h"
#include "Paths.h"
#include "Terminal.h"

namespace velsftp {

namespace {

constexpr int kHistorySize = 500;

struct Name {
    std::string name;
    bool directory;
};

std::vector<Name> LocalNames(const std::string& dir) {
    std::vector<Name> out;
    // An empty dir means the current directory. A directory that cannot be opened gives no names.
    DIR* d = opendir(dir.empty() ? "." : ExpandTilde(dir).c_str());
    if (d == nullptr) return out;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        struct stat st {};
        // stat follows symbolic links, so a link to a directory is completed as a directory.
        bool isDir = stat(LocalJoin(dir.empty() ? "." : ExpandTilde(dir), n).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        out.push_back({n, isDir});
    }
    closedir(d);
    return out;
}

std::string CommonPrefix(const std::vector<std::string>& names) {
    if (names.empty()) return {};
    std::string prefix = names[0];
    for (const auto& n : names) {
        size_t i = 0;
        while (i < prefix.size() && i < n.size() && prefix[i] == n[i]) ++i;
        prefix.resize(i);
    }
    return prefix;
}

// The text that turns the typed part into one of the candidates (or into what they share).
Completion Choose(const std::vector<Name>& candidates, const std::string& typed, char openQuote) {
    Completion c;
    if (candidates.empty()) return c;
    auto escape = [&](const std::string& s) { return openQuote ? s : ShellEscape(s); };
    if (candidates.size() == 1) {
        const Name& only = candidates[0];
        // Candidates all start with the typed text, so only the rest is inserted. Inside an open
        // quote the rest is left unescaped. A directory gets "/" so completion can go on into it.
        // A file gets a space, after the closing quote when a quote is open.
        c.insert = escape(only.name.substr(typed.size()));
        if (only.directory) c.insert += "/";
        else c.insert += openQuote ? std::string(1, openQuote) + " " : " ";
        return c;
    }
    std::vector<std::string> names;
    for (const auto& n : candidates) names.push_back(n.name);
    std::string shared = CommonPrefix(names);
    // Several candidates extend the word as far as they agree. When they add nothing beyond the
    // typed text, they are listed instead, sorted, with "/" after directories.
    if (shared.size() > typed.size()) {
        c.insert = escape(shared.substr(typed.size()));
        return c;
    }
    for (const auto& n : candidates) c.choices.push_back(n.name + (n.directory ? "/" : ""));
    std::sort(c.choices.begin(), c.choices.end());
    return c;
}

}  // namespace

Completion Complete(CShell& shell, const std::string& line) {
    Words w = SplitWords(line, true);
    const bool newWord = !w.endsInWord;
    // Nothing typed, or a first word still being typed, is completed against the command names,
    // leaving out "!".
    if (w.words.empty() || (w.words.size() == 1 && !newWord)) {
        std::string typed = w.words.empty() ? std::string() : w.words[0].text;
        std::vector<Name> commands;
        for (const auto& c : CShell::Commands())
            if (std::string(c.name) != "!" && std::string(c.name).rfind(typed, 0) == 0) commands.push_back({c.name, false});
        return Choose(commands, typed, 0);
    }
    const CommandInfo* command = CShell::FindCommand(w.words[0].text);
    if (command == nullptr) return {};
    size_t operands = 0;
    size_t last = newWord ? w.words.size() : w.words.size() - 1;
    // Operands before the word being completed are counted, skipping words that start with '-'.
    // The first operand takes the command's first kind and every later one its second kind.
    for (size_t i = 1; i < last; ++i)
        if (w.words[i].text.empty() || w.words[i].text[0] != '-') ++operands;
    std::string typed = newWord ? std::string() : w.words.back().text;
    if (!newWord && !typed.empty() && typed[0] == '-') return {};
    OperandKind kind = operands == 0 ? command->first : command->second;
    if (kind == OperandKind::None) return {};

    // The part up to the last slash picks the directory to list. Only the part after it is
    // matched; for "docs/re" that lists "docs/" and matches "re".
    size_t slash = typed.rfind('/');
    std::string dir = slash == std::string::npos ? std::string() : typed.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? typed : typed.substr(slash + 1);
    std::vector<Name> names;
    if (kind == OperandKind::Remote) {
        for (const auto& e : shell.ListQuietly(RemoteJoin(shell.RemoteDirectory(), dir.empty() ? "." : dir)))
            names.push_back({e.name, e.is_directory});
    } else {
        names = LocalNames(dir);
    }
    std::vector<Name> matches;
    for (auto& n : names) {
        if (n.name.rfind(base, 0) != 0) continue;
        // Names starting with '.' are offered only when the typed part starts with '.'.
        if (!n.name.empty() && n.name[0] == '.' && (base.empty() || base[0] != '.')) continue;
        matches.push_back(std::move(n));
    }
    return Choose(matches, base, w.openQuote);
}

CLineEditor::CLineEditor(const char* program, CShell& s) : shell(s) {
    editor = el_init(program, stdin, stdout, stderr);
    history = history_init();
    HistEvent ev;
    ::history(history, &ev, H_SETSIZE, kHistorySize);
    ::history(history, &ev, H_SETUNIQUE, 1);
    // The client data pointer is how the static OnTab finds this object and its shell.
    el_set(editor, EL_HIST, ::history, history);
    el_set(editor, EL_PROMPT, &CLineEditor::Prompt);
    el_set(editor, EL_EDITOR, "emacs");
    // With EL_SIGNAL set, libedit handles signals itself and restores the terminal around them.
    el_set(editor, EL_SIGNAL, 1);
    el_set(editor, EL_CLIENTDATA, this);
    // The wide form keeps libedit from copying the names, copies its narrow form never frees.
    el_wset(editor, EL_ADDFN, L"velsftp-complete", L"Complete a command or path", &CLineEditor::OnTab);
    el_set(editor, EL_BIND, "^I", "velsftp-complete", nullptr);
    el_source(editor, nullptr);  // the user's ~/.editrc, as other libedit programs read it
}

CLineEditor::~CLineEditor() {
    if (editor) el_end(editor);
    if (history) history_end(history);
}

const char* CLineEditor::Prompt(EditLine*) { return "velsftp> "; }

unsigned char CLineEditor::OnTab(EditLine* el, int) {
    void* data = nullptr;
    el_get(el, EL_CLIENTDATA, &data);
    auto* self = static_cast<CLineEditor*>(data);
    const LineInfo* info = el_line(el);
    // Only the text before the cursor is completed; anything after it stays as it is.
    std::string before(info->buffer, size_t(info->cursor - info->buffer));
    Completion c = Complete(self->shell, before);
    if (!c.insert.empty()) {
        el_insertstr(el, c.insert.c_str());
        return CC_REFRESH;
    }
    // CC_ERROR makes libedit signal that nothing matched; the line is left unchanged.
    if (c.choices.empty()) return CC_ERROR;
    size_t width = 0;
    for (const auto& n : c.choices) width = std::max(width, n.size());
    width += 2;
    // Each column is as wide as the longest choice plus two. With 80 terminal columns and a
    // 14-character longest choice, the width is 16 and each row holds 5 choices; at least one
    // column is always used.
    size_t columns = std::max<size_t>(1, size_t(TerminalColumns(STDOUT_FILENO)) / width);
    std::fputc('\n', stdout);
    for (size_t i = 0; i < c.choices.size(); ++i) {
        bool endOfRow = (i + 1) % columns == 0 || i + 1 == c.choices.size();
        std::fprintf(stdout, "%-*s%s", endOfRow ? 0 : int(width), c.choices[i].c_str(), endOfRow ? "\n" : "");
    }
    std::fflush(stdout);
    // CC_REDISPLAY redraws the prompt and the line below the printed list.
    return CC_REDISPLAY;
}

std::optional<std::string> CLineEditor::ReadLine() {
    int count = 0;
    const char* line = el_gets(editor, &count);
    // Ctrl-D or a read failure gives nothing; an empty line still comes back as an empty string.
    if (line == nullptr || count <= 0) return std::nullopt;
    std::string text(line, size_t(count));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // Lines holding only spaces or tabs are returned but kept out of the history.
    if (text.find_first_not_of(" \t") != std::string::npos) {
        HistEvent ev;
        ::history(history, &ev, H_ENTER, text.c_str());
    }
    return text;
}

}  // namespace velsftp
