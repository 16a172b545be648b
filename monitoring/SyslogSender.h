#pragma once

// Plain-text copies of notifications and status reports to a syslog server:
// UDP datagrams without priority, time stamp or host name. Progress and
// failures go to the local system log (and two failures to standard error),
// never to the trace log.

#include <string>
#include <vector>

struct syslog_message
{
    // A notification copy goes out as one datagram; a report is framed into parts.
    bool is_notification = true;
    std::string text;
};

// Sends the message to server:port as described for its kind.
void send_syslog(const std::string& server, int port, const syslog_message& message);
// One datagram of the text's bytes; 0 when it was sent, -1 otherwise.
int send_syslog_message(const std::string& server, int port, const std::string& text);
// One report part: the heading, " - k/n" when n is above 1 (a blank when it is
// 1), two CR LF pairs and the body. k may exceed n when many short lines made
// more parts than the length foretold; the number stays as counted.
std::string format_syslog_part_header(int part, int count, const std::string& heading,
                                      const std::string& body);
// The parts of a report in the order they are sent: the last part first.
std::vector<std::string> frame_syslog_report(const std::string& text);
