// A command line split into words the way a shell would: blanks separate, '...' and "..." quote,
// a backslash escapes the next character.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velsftp {

struct Word {
    std::string text;     // the word as meant (quotes and escapes removed)
    std::string pattern;  // the word as a glob pattern: quoted or escaped glob characters escaped
};

struct Words {
    std::vector<Word> words;
    std::string error;       // set when a quote is left open (unless partial)
    bool endsInWord = false; // the line ends inside the last word (no blank after it)
    char openQuote = 0;      // the quote still open at the end, for completion
};

// partial: the line is being typed (completion), so an open quote is no error.
Words SplitWords(std::string_view line, bool partial = false);

}  // namespace velsftp
