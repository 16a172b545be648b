#pragma once

#include <string>

// Removes the window-title sequences an interactive shell prints in its
// prompt: ESC "]" 0, 1 or 2, ";", the title, BEL. Fed one byte at a time so
// that a sequence can span reads; every other byte passes in order.
class TerminalTitleFilter
{
  public:
    void Feed(char byte, std::string& output);
    // Drops an unfinished sequence.
    void Reset() { m_state = State::Normal; }

  private:
    enum class State
    {
        Normal,
        Escape,
        Command,
        Number,
        Title,
    };
    State m_state = State::Normal;
    char m_digit = 0;
};
