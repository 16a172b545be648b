#include "common/LogManager.h"

BOOST_LOG_GLOBAL_LOGGER_DEFAULT(vantrel_logger,
                                boost::log::sources::severity_logger_mt<boost::log::trivial::severity_level>)
