#pragma once

#include <string>

namespace Util
{
// The result of one completed run: the program has already ended when the
// object exists, so nothing here changes after construction.
class IProcess
{
  public:
    virtual ~IProcess() = default;

    // True when the exit code is 0.
    virtual bool Succeeded() const = 0;
    // The exit status (0..255), or 128 plus the signal number when a signal ended the child.
    virtual int GetExitCode() const = 0;
    // Standard output and standard error, interleaved in the order the child wrote them.
    virtual std::string GetOutput() const = 0;
};
} // namespace Util
