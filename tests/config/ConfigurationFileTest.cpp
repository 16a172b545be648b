#include "tests/config/ConfigTestSupport.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace
{
using boost::log::trivial::error;
using ConfigTest::Fixture;

class ConfigurationFile : public ::testing::Test
{
  protected:
    ConfigTest::FileSystemFactory factory;
    ::Test::TempDir dir;
    std::string path = (dir / "config.xml").string();

    void Use(const std::string& fixture) { std::filesystem::copy_file(Fixture(fixture), path); }
};

// Every error of the format, as Load reports it.
TEST_F(ConfigurationFile, EachBadValueGivesItsErrorText)
{
    struct Case
    {
        const char* fixture;
        const char* error;
    } cases[] = {
        {"no-config", "No 'config' node found"},
        {"no-account", "No 'Account' node found"},
        {"empty-token-no-credentials", "Invalid Token found in configuration"},
        {"short-username", "Invalid Username found in configuration"},
        {"short-password", "Invalid Password found in configuration"},
        {"custom-server-missing", "No 'CustomServerAddress' attribute found for 'Account' node"},
        {"proxy-empty-host", "Attribute 'Host' for 'Proxy' node is invalid"},
        {"service-bad-isdaemon", "Value for 'IsDaemon' attribute 'Service' node is invalid"},
        {"service-bad-daemontype",
         "Value 'DaemonType' attribute found for 'Service' node sshd is invalid. Should be "
         "NONE, SYSVINIT, BSD, UPSTART or SYSTEMD"},
        {"port-bad-type", "Value 'Type' attribute found for 'Port' node 22 is invalid. Should be TCP or UDP"},
        {"port-number-range", "Values for 'Number' attribute 'Port' node should be between 1 and 65535"},
        {"interface-no-name", "No 'Name' attribute found for 'Interface' node"},
        {"wowan-no-port", "Values for 'Port' attribute 'WoWAN' node should be between 1 and 65535"},
        {"certificate-no-server", "No 'Server' attribute found for 'Certificate' node"},
        {"website-bad-type", "Value 'Type' attribute found for 'WebSite' node is invalid: "
                             "'http://site.test'. Should be GET or HEAD"},
        {"hdd-percentage-range", "Values for 'Percentage' attribute 'Hdd' node should be between 1 and 90"},
        {"hdd-percentage-letters", "Value for 'Percentage' attribute 'Hdd' node is not a valid number"},
        {"hdd-priority-range", "Values for 'Priority' attribute 'Hdd' node should be between 0 and 3"},
        {"ping-no-milliseconds", "No 'Milliseconds' attribute found for 'PingResponse' node"},
        {"ssl-days-range",
         "Values for 'Days' attribute 'SSLCertificateExpiration' node should be between 1 and 365"},
        {"service-stopped-minutes",
         "Value for 'Minutes' attribute 'ServiceStopped' node is not a valid number"},
        {"ping-policy-no-server", "No 'Server' attribute found for 'Ping' node"},
        {"syslog-no-port", "No 'Port' attribute found for 'SyslogServer' node"},
        {"syslog-report-interval",
         "Values for 'ReportInterval' attribute 'SendStatusReport' node should be between 5 and 43200"},
        {"high-cpu-range",
         "Values for 'Percentage' attribute 'HighCpuUsage' node should be between 10 and 99"},
        {"malformed", nullptr},
        {"empty", nullptr},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.fixture);
        std::filesystem::remove(path);
        Use(std::string("errors/") + c.fixture + ".xml");
        std::string before = ::Test::ReadAll(path);
        Configuration configuration(factory, path);
        ::Test::LogCapture capture;
        EXPECT_FALSE(configuration.Load());
        auto errors = capture.Messages(error);
        ASSERT_EQ(errors.size(), 1u);
        if (c.error != nullptr)
            EXPECT_EQ(errors[0], std::string("Error reading config: ") + c.error);
        else
            EXPECT_GT(errors[0].size(), std::string("Error reading config: ").size());
        // A failed read writes nothing, even when it had normalised something.
        EXPECT_EQ(::Test::ReadAll(path), before);
    }
}

TEST_F(ConfigurationFile, ReadsEverySettingOfAGoodFile)
{
    Use("full.xml");
    Configuration configuration(factory, path);
    ConfigurationValues values;
    configuration.ReadValues(values);

    EXPECT_TRUE(values.Debug);       // "TRUE" in capitals counts
    EXPECT_FALSE(values.LogTraffic); // " true " with blanks does not
    EXPECT_TRUE(values.MaintenanceMode);
    EXPECT_EQ(values.Token, "");
    EXPECT_EQ(values.Username, "operator1");
    EXPECT_EQ(values.Password, "s3cret-pass");
    EXPECT_TRUE(values.UseCustomServer);
    EXPECT_EQ(values.CustomServerAddress, "https://rmm.example.test/ws");
    EXPECT_EQ(values.ComputerName, "build-host");
    EXPECT_EQ(values.ComputerGroup, "");
    EXPECT_TRUE(values.ProxyEnabled);
    EXPECT_EQ(values.ProxyHost, "proxy.example.test");
    EXPECT_EQ(values.ProxyPort, 8080); // 99999 keeps the default silently
    EXPECT_EQ(values.ProxyUser, "puser");
    EXPECT_EQ(values.ProxyPassword, "");
    EXPECT_FALSE(values.FileBrowsing); // "True" is not set under the strict rule
    EXPECT_FALSE(values.AutoUpdate);

    ASSERT_EQ(values.MonitoredServices.size(), 2u);
    EXPECT_EQ(values.MonitoredServices[0].Name, "sshd");
    EXPECT_EQ(values.MonitoredServices[0].DisplayName, "sshd");
    EXPECT_EQ(values.MonitoredServices[0].DaemonType, 3);
    EXPECT_TRUE(values.MonitoredServices[0].IsDaemon);
    EXPECT_FALSE(values.MonitoredServices[0].CanBeStopped);
    EXPECT_EQ(values.MonitoredServices[1].Name, "worker");
    EXPECT_EQ(values.MonitoredServices[1].DisplayName, "Worker job");
    EXPECT_EQ(values.MonitoredServices[1].Path, "/opt/w/run");
    EXPECT_EQ(values.MonitoredServices[1].StartParameters, "-q");
    EXPECT_EQ(values.MonitoredServices[1].DaemonType, 0);

    ASSERT_EQ(values.MonitoredPorts.size(), 2u);
    EXPECT_EQ(values.MonitoredPorts[0].Number, 22);
    EXPECT_EQ(values.MonitoredPorts[0].Type, 0);
    EXPECT_EQ(values.MonitoredPorts[0].Name, "Port 22");
    EXPECT_EQ(values.MonitoredPorts[1].Type, 1);
    EXPECT_EQ(values.MonitoredPorts[1].Name, "dns");
    EXPECT_EQ(values.MonitoredPorts[1].Address, "10.0.0.53");
    EXPECT_EQ(values.NetworkInterfaces, std::vector<std::string>{"eth0"});
    EXPECT_TRUE(values.WoWANEnabled);
    EXPECT_EQ(values.WoWANPort, 9);

    ASSERT_EQ(values.Certificates.size(), 2u);
    EXPECT_EQ(values.Certificates[0].Port, 443);
    EXPECT_EQ(values.Certificates[1].Port, 8443);
    ASSERT_EQ(values.WebSites.size(), 2u);
    EXPECT_EQ(values.WebSites[0].Url, "https://www.example.test/health");
    EXPECT_EQ(values.WebSites[0].Name, "https://www.example.test/health");
    EXPECT_EQ(values.WebSites[0].Type, 1);
    EXPECT_EQ(values.WebSites[1].Type, 0);
    EXPECT_EQ(values.WebSites[1].Name, "Intranet");

    ASSERT_EQ(values.LowHDDSpace.size(), 2u);
    EXPECT_EQ(values.LowHDDSpace[0].Percentage, 50.0); // "50%"
    EXPECT_EQ(values.LowHDDSpace[0].Priority, NotificationPriority::Critical);
    EXPECT_EQ(values.LowHDDSpace[1].Priority, NotificationPriority::Low);
    ASSERT_EQ(values.PingResponses.size(), 2u);
    EXPECT_EQ(values.PingResponses[0].Milliseconds, 200); // Miliseconds 5000 is out of range
    EXPECT_EQ(values.PingResponses[0].Seconds, 300);
    EXPECT_EQ(values.PingResponses[0].Alias, "router");
    EXPECT_EQ(values.PingResponses[0].PriorityOnNoResponse, NotificationPriority::Critical);
    EXPECT_EQ(values.PingResponses[0].PriorityOnSlowResponse, NotificationPriority::Low);
    EXPECT_EQ(values.PingResponses[1].Milliseconds, 300);

    EXPECT_TRUE(values.SSLCertificateExpirationEnabled); // lenient rule takes "True"
    EXPECT_EQ(values.SSLCertificateExpirationHours, 30 * 24);
    EXPECT_EQ(values.SSLCertificateExpirationPriority, NotificationPriority::Elevated);
    EXPECT_TRUE(values.WebSiteNotAvailableEnabled);
    EXPECT_EQ(values.WebSiteNotAvailableMinutes, 15);
    EXPECT_EQ(values.WebSiteNotAvailablePriority, NotificationPriority::Normal);
    EXPECT_FALSE(values.ServiceStoppedEnabled); // its bad minutes are not read
    EXPECT_EQ(values.ServiceStoppedMinutes, 0);
}

TEST_F(ConfigurationFile, ReadsTheLocalPolicySettings)
{
    Use("full.xml");
    Configuration configuration(factory, path);
    PolicySettings policy;
    configuration.ReadPolicySettings(policy);

    const GeneralProfile& general = policy.General();
    EXPECT_EQ(general.AllowRestart, true);
    EXPECT_EQ(general.AllowShutDown, false);
    EXPECT_EQ(general.AllowSuspend, std::nullopt);
    EXPECT_EQ(general.AllowHibernate, std::nullopt);
    EXPECT_EQ(general.AllowPowerOff, true);
    EXPECT_EQ(general.ProfileId, -1);

    EXPECT_EQ(policy.Network().MonitorPing, true);
    EXPECT_EQ(policy.Network().PingServer, "gw.example.test");

    const SyslogProfile& syslog = policy.Syslog();
    EXPECT_EQ(syslog.EnableSyslog, true);
    EXPECT_EQ(syslog.SyslogServer, "syslog.example.test");
    EXPECT_EQ(syslog.SyslogPort, 514);
    EXPECT_TRUE(syslog.EnableSyslogReport);
    EXPECT_EQ(syslog.SyslogReportIntervalMinutes, 60);
    EXPECT_TRUE(syslog.EnableSyslogProcessorReport);
    EXPECT_TRUE(syslog.EnableSyslogMemoryReport);
    EXPECT_FALSE(syslog.EnableSyslogDiskReport);
    EXPECT_FALSE(syslog.EnableSyslogUsersReport);
    EXPECT_TRUE(syslog.EnableSyslogPingResponseReport);
    EXPECT_TRUE(syslog.SyslogReportUseCustomServer);
    EXPECT_EQ(syslog.SyslogReportCustomServer, "reports.example.test");
    EXPECT_EQ(syslog.SyslogReportCustomServerPort, 1514);

    const StatusProfile& status = policy.Status();
    EXPECT_EQ(status.SendNotificationOnStartUp, true);
    EXPECT_EQ(status.PrioritySendNotificationOnStartUp, NotificationPriority::Critical);
    EXPECT_EQ(status.SendNotificationOnShutDown, false);
    EXPECT_EQ(status.PrioritySendNotificationOnShutDown, std::nullopt); // not read when off
    EXPECT_EQ(status.SendNotificationOnUserLogin, true);
    EXPECT_EQ(status.PrioritySendNotificationOnUserLogin, std::nullopt);
    EXPECT_EQ(status.SendNotificationOnUserLogout, std::nullopt);
    EXPECT_EQ(status.SendNotificationWhenIPChanged, true);
    EXPECT_EQ(status.PrioritySendNotificationWhenIPChanged, NotificationPriority::Low);

    const PerformanceProfile& performance = policy.Performance();
    EXPECT_EQ(performance.SendNotificationOnLowMemory, true);
    EXPECT_EQ(performance.LowMemoryPercentage, 20);
    EXPECT_EQ(performance.LowMemoryTimeInterval, 10);
    EXPECT_EQ(performance.PrioritySendNotificationOnLowMemory, NotificationPriority::Elevated);
    EXPECT_EQ(performance.SendNotificationOnCPUUsage, true);
    EXPECT_EQ(performance.CPUUsagePercentage, 95);
    EXPECT_EQ(performance.CPUUsageTimeInterval, 3);
    EXPECT_EQ(performance.PrioritySendNotificationOnCPUUsage, std::nullopt);
    EXPECT_EQ(performance.SendNotificationOnBelowCPUUsage, false);
    EXPECT_EQ(performance.BelowCPUUsagePercentage, std::nullopt);
    EXPECT_EQ(performance.SendNotificationOnPortNotAccessible, true);
    EXPECT_EQ(performance.PortInterval, 7);
    EXPECT_EQ(performance.PrioritySendNotificationOnPortNotAccessible, NotificationPriority::Normal);

    EXPECT_EQ(policy.Storage().PrioritySendNotificationOnLowStorageSpaceSystem,
              NotificationPriority::Elevated);
    EXPECT_EQ(policy.MonitoredServices().ProfileId, -1);
}

TEST_F(ConfigurationFile, TokenSkipsCredentialsAndCustomServer)
{
    Use("token.xml");
    Configuration configuration(factory, path);
    ConfigurationValues values;
    configuration.ReadValues(values);
    EXPECT_EQ(values.Token, "tok-123");
    EXPECT_EQ(values.Username, "");
    EXPECT_EQ(values.Password, "");
    EXPECT_FALSE(values.UseCustomServer);
    EXPECT_TRUE(values.MaintenanceMode);
    EXPECT_TRUE(values.AutoUpdate); // absent element
    EXPECT_EQ(values.ProxyPort, 8080);
}

TEST_F(ConfigurationFile, EmptyTokenWithOnlyAUsernameHasNoPassword)
{
    ::Test::WriteAll(path,
                     "<config><Account Token=\"\" Username=\"operator1\"/><FileBrowsing Enabled=\"true\"/>"
                     "</config>");
    Configuration configuration(factory, path);
    ConfigurationValues values;
    configuration.ReadValues(values);
    EXPECT_EQ(values.Username, "operator1");
    EXPECT_EQ(values.Password, "");
    EXPECT_TRUE(values.FileBrowsing);
}

// What the parser skips: a byte order mark, the declaration, processing
// instructions and a document type.
TEST_F(ConfigurationFile, SkipsPrologueNodes)
{
    ::Test::WriteAll(
        path,
        "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<?style x?>\n<!DOCTYPE config [ <!ELEMENT config ANY> ]>\n"
        "<config><Account Token=\"a&amp;b\"/><FileBrowsing Enabled=\"true\"/></config>\n");
    Configuration configuration(factory, path);
    ASSERT_TRUE(configuration.Load());
    EXPECT_EQ(configuration.GetToken(), "a&b");
    EXPECT_TRUE(configuration.GetFileBrowsing());
}

// Outside input that is not a sane file: a clear error, the file untouched.
TEST_F(ConfigurationFile, RefusesWhatIsNotASaneFile)
{
    struct Case
    {
        const char* name;
        std::function<void()> make;
        const char* error;
    } cases[] = {
        {"directory", [&] { std::filesystem::create_directory(path); },
         "config file is not a regular file: "},
        {"symbolic link",
         [&]
         {
             std::filesystem::copy_file(Fixture("token.xml"), dir / "real.xml");
             std::filesystem::create_symlink(dir / "real.xml", path);
         },
         "config file is a symbolic link: "},
        {"huge file",
         [&]
         {
             std::string text =
                 "<config><Account Token=\"t\"/><!--" + std::string(5 * 1024 * 1024, 'x') + "--></config>";
             ::Test::WriteAll(path, text);
         },
         "config file is too large ("},
        {"deep nesting",
         [&]
         {
             std::string text;
             for (int i = 0; i < 200000; ++i)
                 text += "<a>";
             ::Test::WriteAll(path, "<config><Account Token=\"t\"/>" + text + "</config>");
         },
         "config file nests elements deeper than 64 levels"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(path);
        std::filesystem::remove(dir / "real.xml");
        c.make();
        Configuration configuration(factory, path);
        ::Test::LogCapture capture;
        EXPECT_FALSE(configuration.Load());
        auto errors = capture.Messages(error);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].rfind(std::string("Error reading config: ") + c.error, 0), 0u) << errors[0];
        if (std::filesystem::exists(dir / "real.xml"))
        {
            EXPECT_EQ(::Test::ReadAll(dir / "real.xml"), ::Test::ReadAll(Fixture("token.xml")));
        }
    }
}
} // namespace
