#include "scripts/TerminalTitleFilter.h"

#include "common/LogManager.h"

namespace
{
constexpr char Esc = 27;
constexpr char Bell = 7;
} // namespace

void TerminalTitleFilter::Feed(char byte, std::string& output)
{
    switch (m_state)
    {
    case State::Normal:
        if (byte == Esc)
            m_state = State::Escape;
        else
            output += byte;
        return;
    case State::Escape:
        if (byte == ']')
        {
            m_state = State::Command;
            return;
        }
        output += Esc;
        output += byte;
        m_state = State::Normal;
        return;
    case State::Command:
        if (byte == '0' || byte == '1' || byte == '2')
        {
            m_digit = byte;
            m_state = State::Number;
            return;
        }
        output += Esc;
        output += ']';
        output += byte;
        m_state = State::Normal;
        return;
    case State::Number:
        if (byte == ';')
        {
            OVIK_LOG(trace) << "Found xterm name setter. Ignoring till bell";
            m_state = State::Title;
            return;
        }
        output += Esc;
        output += ']';
        output += m_digit;
        output += byte;
        m_state = State::Normal;
        return;
    case State::Title:
        if (byte == Bell)
        {
            OVIK_LOG(trace) << "Bell found";
            m_state = State::Normal;
        }
        return;
    }
}
