// The reporting messages reach the server and the stored files as bytes: the
// wire form must be exactly the agreed one.

#include "protobuf/reporting/CoreReportData.pb.h"
#include "protobuf/reporting/DrivesReportData.pb.h"
#include "protobuf/reporting/IPReportData.pb.h"
#include "protobuf/reporting/NetworkReportData.pb.h"
#include "protobuf/reporting/UserAccountsReportData.pb.h"

#include <gtest/gtest.h>
#include <string>

namespace
{
namespace Report = ::ZN::Monitor::Types::Reporting::Data;

std::string Bytes(const google::protobuf::Message& message)
{
    std::string bytes;
    EXPECT_TRUE(message.SerializeToString(&bytes));
    return bytes;
}

TEST(ReportMessages, ZeroScalarsAreNotWrittenAndEmptyMeansNoData)
{
    Report::CoreReportData empty;
    EXPECT_EQ(Bytes(empty), "");
    EXPECT_TRUE(empty.ParseFromString(""));
    EXPECT_FALSE(empty.has_cpuusage());

    Report::IP ip;
    ip.set_v6(false);
    Report::UserAccountData account;
    account.set_disabled(false);
    EXPECT_EQ(Bytes(ip), "");
    EXPECT_EQ(Bytes(account), "");
}

TEST(ReportMessages, PresentWrapperHoldingFalseKeepsItsPresence)
{
    Report::DriveUsageData drive;
    drive.mutable_system()->set_value(false);
    const std::string bytes = Bytes(drive);
    EXPECT_EQ(bytes, std::string("\x1a\x00", 2));

    Report::DriveUsageData back;
    ASSERT_TRUE(back.ParseFromString(bytes));
    EXPECT_TRUE(back.has_system());
    EXPECT_FALSE(back.system().value());
}

TEST(ReportMessages, WireTypesAreSingleFloatsAndPlainVarints)
{
    Report::MinMaxAverageFloatValue rate;
    rate.set_min(1.0f);
    // Field 1, fixed 32-bit: tag 0x0d and four bytes.
    EXPECT_EQ(Bytes(rate), std::string("\x0d\x00\x00\x80\x3f", 5));

    Report::IntegerValue negative;
    negative.set_value(-1);
    // int32, not sint32: a negative value takes ten bytes after the tag.
    EXPECT_EQ(Bytes(negative).size(), 11u);

    Report::NetworksUsageData networks;
    auto* entry = networks.add_networks();
    entry->set_id("eth0");
    Report::NetworksUsageData back;
    ASSERT_TRUE(back.ParseFromString(Bytes(networks)));
    ASSERT_EQ(back.networks_size(), 1);
    EXPECT_EQ(back.networks(0).id(), "eth0");
}

TEST(ReportMessages, MalformedBytesDoNotParse)
{
    Report::NetworksUsageData networks;
    networks.add_networks()->set_id("eth0");
    const std::string bytes = Bytes(networks);
    Report::NetworksUsageData back;
    EXPECT_FALSE(back.ParseFromString(bytes.substr(0, bytes.size() - 1)));
    EXPECT_FALSE(back.ParseFromString(std::string("\xff\xff\xff\xff", 4)));
}
} // namespace
