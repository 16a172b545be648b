#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <string>

namespace Util
{
// The libarchive functions the archive helpers use, typed from libarchive's own
// headers and named without the "archive_" prefix. libarchive (with its XML,
// ICU and compressor dependencies) is loaded only when the first archive is
// packed or unpacked.
struct ArchiveLibrary
{
    decltype(&::archive_read_close) read_close = nullptr;
    decltype(&::archive_read_data_block) read_data_block = nullptr;
    decltype(&::archive_read_free) read_free = nullptr;
    decltype(&::archive_read_new) read_new = nullptr;
    decltype(&::archive_read_next_header) read_next_header = nullptr;
    decltype(&::archive_read_open_filename) read_open_filename = nullptr;
    decltype(&::archive_read_support_filter_by_code) read_support_filter_by_code = nullptr;
    decltype(&::archive_read_support_format_all) read_support_format_all = nullptr;
    decltype(&::archive_write_disk_new) write_disk_new = nullptr;
    decltype(&::archive_write_disk_set_options) write_disk_set_options = nullptr;
    decltype(&::archive_write_disk_set_standard_lookup) write_disk_set_standard_lookup = nullptr;
    decltype(&::archive_write_add_filter_gzip) write_add_filter_gzip = nullptr;
    decltype(&::archive_write_close) write_close = nullptr;
    decltype(&::archive_write_data) write_data = nullptr;
    decltype(&::archive_write_data_block) write_data_block = nullptr;
    decltype(&::archive_write_finish_entry) write_finish_entry = nullptr;
    decltype(&::archive_write_free) write_free = nullptr;
    decltype(&::archive_write_header) write_header = nullptr;
    decltype(&::archive_write_new) write_new = nullptr;
    decltype(&::archive_write_open_fd) write_open_fd = nullptr;
    decltype(&::archive_write_set_bytes_in_last_block) write_set_bytes_in_last_block = nullptr;
    decltype(&::archive_write_set_format_pax_restricted) write_set_format_pax_restricted = nullptr;
    decltype(&::archive_write_set_format_raw) write_set_format_raw = nullptr;
    decltype(&::archive_entry_copy_hardlink) entry_copy_hardlink = nullptr;
    decltype(&::archive_entry_copy_pathname) entry_copy_pathname = nullptr;
    decltype(&::archive_entry_filetype) entry_filetype = nullptr;
    decltype(&::archive_entry_free) entry_free = nullptr;
    decltype(&::archive_entry_hardlink) entry_hardlink = nullptr;
    decltype(&::archive_entry_new) entry_new = nullptr;
    decltype(&::archive_entry_pathname) entry_pathname = nullptr;
    decltype(&::archive_entry_perm) entry_perm = nullptr;
    decltype(&::archive_entry_set_filetype) entry_set_filetype = nullptr;
    decltype(&::archive_entry_set_mtime) entry_set_mtime = nullptr;
    decltype(&::archive_entry_set_perm) entry_set_perm = nullptr;
    decltype(&::archive_entry_set_size) entry_set_size = nullptr;
    decltype(&::archive_entry_size) entry_size = nullptr;
    decltype(&::archive_entry_size_is_set) entry_size_is_set = nullptr;
    decltype(&::archive_entry_symlink) entry_symlink = nullptr;
    decltype(&::archive_errno) errno_value = nullptr;
    decltype(&::archive_error_string) error_string = nullptr;
    decltype(&::archive_format) format = nullptr;
};

constexpr const char* kArchiveLibraryName = "libarchive.so.13";

// Opens `name` and fills `functions`; false after one error line naming the
// library and the reason.
bool LoadArchiveLibrary(const std::string& name, ArchiveLibrary& functions);

// libarchive's functions, loaded on the first call from any thread; null when
// the library or one of its functions is missing (logged at each call until a
// load succeeds).
const ArchiveLibrary* LibArchive();
} // namespace Util
