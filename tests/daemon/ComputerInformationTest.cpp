#include "daemon/ComputerInformation.h"

#include <gtest/gtest.h>

TEST(ComputerInformation, Fingerprint)
{
    const std::string features(113, '1');
    FingerprintInputs in;
    in.ComputerName = "web01";
    in.Features = features;
    EXPECT_EQ(MakeRegistrationFingerprint(in), "web01-Default-forever-" + features + "-0");

    in.Maintenance = true;
    EXPECT_EQ(MakeRegistrationFingerprint(in), "web01-Default-forever-" + features + "-1");

    in.Group = "Servers";
    in.ComputerName = "\x01\x02"; // cleaned to nothing: the host name stands in
    in.HostName = "host.example";
    EXPECT_EQ(MakeRegistrationFingerprint(in), "host.example-Servers-forever-" + features + "-1");
    in.HostName.reset();
    EXPECT_EQ(MakeRegistrationFingerprint(in), "Unknown-Servers-forever-" + features + "-1");
}
