#include "util/ArchiveLibrary.h"

#include "util/SharedLibrary.h"

#include <mutex>

namespace Util
{
bool LoadArchiveLibrary(const std::string& name, ArchiveLibrary& functions)
{
    const auto library = SharedLibrary::Open(name);
    ArchiveLibrary loaded;
    if (!library || !library->Resolve("archive_read_close", loaded.read_close) ||
        !library->Resolve("archive_read_data_block", loaded.read_data_block) ||
        !library->Resolve("archive_read_free", loaded.read_free) ||
        !library->Resolve("archive_read_new", loaded.read_new) ||
        !library->Resolve("archive_read_next_header", loaded.read_next_header) ||
        !library->Resolve("archive_read_open_filename", loaded.read_open_filename) ||
        !library->Resolve("archive_read_support_filter_by_code", loaded.read_support_filter_by_code) ||
        !library->Resolve("archive_read_support_format_all", loaded.read_support_format_all) ||
        !library->Resolve("archive_write_disk_new", loaded.write_disk_new) ||
        !library->Resolve("archive_write_disk_set_options", loaded.write_disk_set_options) ||
        !library->Resolve("archive_write_disk_set_standard_lookup", loaded.write_disk_set_standard_lookup) ||
        !library->Resolve("archive_write_add_filter_gzip", loaded.write_add_filter_gzip) ||
        !library->Resolve("archive_write_close", loaded.write_close) ||
        !library->Resolve("archive_write_data", loaded.write_data) ||
        !library->Resolve("archive_write_data_block", loaded.write_data_block) ||
        !library->Resolve("archive_write_finish_entry", loaded.write_finish_entry) ||
        !library->Resolve("archive_write_free", loaded.write_free) ||
        !library->Resolve("archive_write_header", loaded.write_header) ||
        !library->Resolve("archive_write_new", loaded.write_new) ||
        !library->Resolve("archive_write_open_fd", loaded.write_open_fd) ||
        !library->Resolve("archive_write_set_bytes_in_last_block", loaded.write_set_bytes_in_last_block) ||
        !library->Resolve("archive_write_set_format_pax_restricted",
                          loaded.write_set_format_pax_restricted) ||
        !library->Resolve("archive_write_set_format_raw", loaded.write_set_format_raw) ||
        !library->Resolve("archive_entry_copy_hardlink", loaded.entry_copy_hardlink) ||
        !library->Resolve("archive_entry_copy_pathname", loaded.entry_copy_pathname) ||
        !library->Resolve("archive_entry_filetype", loaded.entry_filetype) ||
        !library->Resolve("archive_entry_free", loaded.entry_free) ||
        !library->Resolve("archive_entry_hardlink", loaded.entry_hardlink) ||
        !library->Resolve("archive_entry_new", loaded.entry_new) ||
        !library->Resolve("archive_entry_pathname", loaded.entry_pathname) ||
        !library->Resolve("archive_entry_perm", loaded.entry_perm) ||
        !library->Resolve("archive_entry_set_filetype", loaded.entry_set_filetype) ||
        !library->Resolve("archive_entry_set_mtime", loaded.entry_set_mtime) ||
        !library->Resolve("archive_entry_set_perm", loaded.entry_set_perm) ||
        !library->Resolve("archive_entry_set_size", loaded.entry_set_size) ||
        !library->Resolve("archive_entry_size", loaded.entry_size) ||
        !library->Resolve("archive_entry_size_is_set", loaded.entry_size_is_set) ||
        !library->Resolve("archive_entry_symlink", loaded.entry_symlink) ||
        !library->Resolve("archive_errno", loaded.errno_value) ||
        !library->Resolve("archive_error_string", loaded.error_string) ||
        !library->Resolve("archive_format", loaded.format))
        return false;
    functions = loaded;
    return true;
}

const ArchiveLibrary* LibArchive()
{
    static LoadedOnUse<ArchiveLibrary> library;
    return library.Get([](ArchiveLibrary& functions)
                       { return LoadArchiveLibrary(kArchiveLibraryName, functions); });
}
} // namespace Util
