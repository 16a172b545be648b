#pragma once

#include "util/IProcessFactory.h"

namespace Util
{
class ProcessFactory : public IProcessFactory
{
  public:
    std::unique_ptr<IProcess> CreateShellProcess(const std::string& command) const override;
    std::unique_ptr<IProcess> CreateProcess(const std::string& executable,
                                            const std::vector<std::string>& arguments) const override;
    std::unique_ptr<IProcess>
    CreateShellProcessInDirectory(const std::string& command,
                                  const std::string& workingDirectory) const override;
    std::unique_ptr<IProcess> CreateProcessInDirectory(const std::string& executable,
                                                       const std::vector<std::string>& arguments,
                                                       const std::string& workingDirectory) const override;
    std::unique_ptr<IProcess> CreateShellProcessWithEnvironment(const std::string& command,
                                                                const ProcessEnvironment& environment,
                                                                ProcessStartCallback onStart) const override;
    std::unique_ptr<IProcess> CreateProcessWithEnvironment(const std::string& executable,
                                                           const std::vector<std::string>& arguments,
                                                           const ProcessEnvironment& environment,
                                                           ProcessStartCallback onStart) const override;
    std::unique_ptr<IProcess> CreateProcessWithInput(const std::string& executable,
                                                     const std::vector<std::string>& arguments,
                                                     const std::string& input) const override;
    std::optional<std::string> FindExecutable(const std::string& name) const override;
    bool RunDetached(const std::string& executable, const std::vector<std::string>& arguments) const override;
    std::unique_ptr<IProcess> CreateServiceProcess(const std::string& executable,
                                                   const std::vector<std::string>& arguments,
                                                   const ProcessEnvironment& environment,
                                                   ProcessStartCallback onStart) const override;
    std::unique_ptr<IProcess> CreateServiceShellProcess(const std::string& command,
                                                        ProcessStartCallback onStart) const override;
};
} // namespace Util
