#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The raw messages of the server exchange, written to "traffic_inbound.log" and
// "traffic_outbound.log" when the configuration asks for them. Secrets never
// reach the files: see Redactor.
namespace TrafficLog
{
constexpr const char* Folder = "/var/log/ovik";
constexpr const char* InboundFile = "traffic_inbound.log";
constexpr const char* OutboundFile = "traffic_outbound.log";
// A write that would take a log past this size empties it first.
constexpr std::int64_t MaxSize = 10485759;
// The bytes of one message that are logged; the rest is counted in a note.
constexpr std::size_t MaxMessageBytes = 1024 * 1024;

// Opens (creating with mode 0600, never through a symbolic link) the log for
// appending, emptied first when it outgrew MaxSize. "Inbound" or "Outbound"
// names the direction in the line logged when the size cannot be read. A
// close-on-exec descriptor, or -1 when the file cannot be opened.
int Open(const std::string& folder, const std::string& fileName, const char* direction);

// Masks, as a message streams past and in bounded memory, the values of the
// Authorization and Proxy-Authorization headers, the whole content of every
// password, Jwt and PolicyProtoBytes element (the group policy message holds
// the secrets of integrations) whatever its form (text, CDATA, comments,
// child elements), and the arguments of change-password and change-token
// commands, with "***".
class Redactor
{
  public:
    // Appends the redacted form of the next bytes of the message to out.
    void Feed(std::string_view bytes, std::string& out);
    // The message ends: what was held back goes to out.
    void Finish(std::string& out);

  private:
    enum class Line
    {
        Start,
        Pass,
        Mask
    };
    enum class Markup
    {
        Text,
        Tag,
        Comment,
        CData
    };
    enum class Secret
    {
        Unknown,
        Yes,
        No
    };

    void FeedLine(char c, std::string& out);
    void FeedXml(char c, std::string& out);
    void Emit(std::string_view bytes, std::string& out);
    void CompleteTag(std::string& out);
    void CommandKnown(std::string& out);
    void FlushRequest(std::string& out);

    Line m_line = Line::Start;
    std::string m_lineStart;

    Markup m_markup = Markup::Text;
    std::string m_tag;
    char m_last[2] = {0, 0};

    // Open elements of the masked element, itself included; 0: not masking.
    int m_secretDepth = 0;
    // Open elements of the current Request, itself included; 0: outside one.
    int m_requestDepth = 0;
    bool m_holdingRequest = false;
    std::string m_heldRequest;
    std::vector<std::pair<std::size_t, std::size_t>> m_heldArguments;
    std::size_t m_openArguments = std::string::npos;
    bool m_inCommand = false;
    std::string m_command;
    Secret m_commandSecret = Secret::Unknown;
};

// The whole message through a Redactor.
std::string Redact(std::string_view message);

// Appends to fd, keeping the file below MaxSize and leaving the rest of its
// file system to the trace log: when the write would take the file past
// MaxSize, or its file system below a reserve, the file is emptied first; a
// write that still does not fit is dropped.
void WriteBounded(int fd, std::string_view text);

// One direction of a connection's traffic: each message is redacted as it
// passes and written in one piece when it ends, so that connections of other
// threads logging to the same file never interleave inside a message. Only the
// first MaxMessageBytes of a message are kept.
class Writer
{
  public:
    explicit Writer(int fd = -1) : m_fd(fd) {}
    bool Enabled() const { return m_fd >= 0; }
    void Add(const char* data, std::size_t size);
    // The message ends; the next Add starts another.
    void End();

  private:
    int m_fd;
    Redactor m_redactor;
    std::string m_pending;
    std::uint64_t m_messageBytes = 0;
};
} // namespace TrafficLog
