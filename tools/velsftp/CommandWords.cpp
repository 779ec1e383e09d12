/*
 * Splits a command line into words and builds two forms of each word in the same pass. The text
 * form drops quotes and escapes. The pattern form puts a backslash before any glob character that
 * was quoted or escaped, so it matches only itself, while unquoted glob characters stay active.
 * For example 'a*' gives the text a* and the pattern a\*. In partial mode an unclosed quote is
 * recorded for completion instead of being an error.
 */
#include "CommandWords.h"

namespace velsftp {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsGlobChar(char c) { return c == '*' || c == '?' || c == '[' || c == ']' || c == '\\'; }

}  // namespace

Words SplitWords(std::string_view line, bool partial) {
    Words out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && IsBlank(line[i])) ++i;
        if (i == line.size()) break;
        Word w;
        char quote = 0;
        auto literal = [&](char c) {
            w.text.push_back(c);
            if (IsGlobChar(c)) w.pattern.push_back('\\');
            w.pattern.push_back(c);
        };
        for (; i < line.size(); ++i) {
            char c = line[i];
            if (quote == '\'') {
                if (c == '\'') quote = 0;
                else literal(c);
            } else if (quote == '"') {
                if (c == '"') quote = 0;
                else if (c == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\'))
                    literal(line[++i]);
                else literal(c);
            } else if (IsBlank(c)) {
                break;
            } else if (c == '\'' || c == '"') {
                quote = c;
            } else if (c == '\\') {
                // A backslash at the very end of the line is dropped.
                if (i + 1 < line.size()) literal(line[++i]);
            } else {
                w.text.push_back(c);
                w.pattern.push_back(c);
            }
        }
        if (quote != 0) {
            if (!partial) {
                out.error = std::string("unterminated ") + (quote == '"' ? "double" : "single") + " quote";
                return out;
            }
            out.openQuote = quote;
        }
        // This is overwritten for each word, so only the last word's value remains in the result.
        out.endsInWord = i == line.size();
        out.words.push_back(std::move(w));
    }
    return out;
}

}  // namespace velsftp
