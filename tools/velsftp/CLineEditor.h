// The interactive prompt on libedit: line editing, history, and tab completion of command names
// and of remote and local paths.
#pragma once

#include <histedit.h>

#include <optional>
#include <string>
#include <vector>

namespace velsftp {

class CShell;

// What completing the word before the cursor gives: text to insert, or choices to show.
struct Completion {
    std::string insert;
    std::vector<std::string> choices;
};

// Completes the end of line (the text before the cursor) for the shell: the first word against
// the commands, later ones against remote or local names as the command takes them.
Completion Complete(CShell& shell, const std::string& line);

class CLineEditor {
public:
    CLineEditor(const char* program, CShell& shell);
    ~CLineEditor();
    CLineEditor(const CLineEditor&) = delete;
    CLineEditor& operator=(const CLineEditor&) = delete;

    // The next line without its line end; nothing at end of input (Ctrl-D).
    std::optional<std::string> ReadLine();

private:
    static unsigned char OnTab(EditLine* el, int ch);
    static const char* Prompt(EditLine* el);

    CShell& shell;
    EditLine* editor = nullptr;
    History* history = nullptr;
};

}  // namespace velsftp
