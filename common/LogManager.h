#pragma once

#include <boost/log/sources/global_logger_storage.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/sources/severity_logger.hpp>
#include <boost/log/trivial.hpp>

// The one process-wide logger. Every record is opened on it with an explicit
// severity: OVIK_LOG(info) << "text";
BOOST_LOG_GLOBAL_LOGGER(vantrel_logger,
                        boost::log::sources::severity_logger_mt<boost::log::trivial::severity_level>)

#define OVIK_LOG(level) BOOST_LOG_SEV(vantrel_logger::get(), ::boost::log::trivial::level)
