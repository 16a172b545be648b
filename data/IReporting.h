#pragma once

namespace Data
{
// Periodic and on-demand reporting statistics. Its operations are declared by
// the reporting subsystem when it lands; until then nothing implements it and
// the data factory gives an empty pointer for it.
class IReporting
{
  public:
    virtual ~IReporting() = default;
};

// One reporting module; see IReporting.
class IReportingModule
{
  public:
    virtual ~IReportingModule() = default;
};
} // namespace Data
