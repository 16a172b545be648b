#include "common/LogManager.h"

#include <gtest/gtest.h>

TEST(Logger, SameObjectFromEveryCall)
{
    EXPECT_EQ(&vantrel_logger::get(), &vantrel_logger::get());
    OVIK_LOG(info) << "smoke";
}
