// Writing the distribution's table of contents, with every segment's
// checksum.
#include "table_file.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fanout2/fanout2.h>
#include <uko/generic.h>

#include "distribution.hpp"
#include "log.hpp"

namespace fanout2::gateway {

// Builds the table in memory, one entry for each segment of the distribution, then saves it to a
// part file and renames that into place. The segments are checked and hashed before the part file
// is written, so a failure there leaves an earlier table untouched. The lists are plain C
// structures, released by a local owner on return and on a throw alike.
void save_table(const Options& o) {
    struct Owned {
        Properties file{};
        PropertiesList list{};
        Owned() = default;
        // A copy would have the same contents deleted twice.
        Owned(const Owned&) = delete;
        Owned& operator=(const Owned&) = delete;
        ~Owned() {
            properties_list_delete(&list);
            properties_delete(&file);
        }
    } table;
    const std::vector<Segment> segments = whole_distribution(o.dir);
    for (const Segment& s : segments) {
        // The size is stored as a signed 32-bit value: 2147483647 octets still fit, one more is
        // refused instead of turning negative in the cast.
        if (s.size > INT32_MAX) throw Failure{"segment " + s.id + " is larger than a segment can be"};
        uint8_t digest[FANOUT2_CHECKSUM_SIZE];
        const std::string path = o.dir + "/" + s.id;
        const PalError e = fanout2_checksum_file(path.c_str(), digest);
        if (e.code != PAL_SUCCESS)
            throw Failure{"cannot hash " + path + ": " +
                          (e.nativeError != 0 ? std::strerror(e.nativeError) : "code " + std::to_string(e.code))};
        // Points at the local digest, so it is good for this iteration only.
        QRV_Types_OctetList checksum{FANOUT2_CHECKSUM_SIZE, FANOUT2_CHECKSUM_SIZE, digest};
        Properties p{};
        properties_put_string_dup(&p, SEGMENT_ID_KEY, s.id.c_str());
        properties_put_string_dup(&p, SEGMENT_VERSION_KEY, o.version.c_str());
        properties_put_long_dup(&p, SEGMENT_SIZE_KEY, static_cast<int32_t>(s.size));
        properties_put_OctetList_dup(&p, SEGMENT_CHECKSUM_KEY, &checksum);
        // For that reason p is not deleted here; the table's destructor releases it with the list.
        seq_add(&table.list, &p, sizeof p);  // the list takes the contents over
    }
    properties_put_properties_list_dup(&table.file, JOB_TOC_KEY, &table.list);
    const std::string part = o.save_toc + ".part";
    properties_save_improved(&table.file, part.c_str());
    if (::rename(part.c_str(), o.save_toc.c_str()) != 0) {
        // Kept before the unlink, which may overwrite errno.
        const int error = errno;
        ::unlink(part.c_str());
        throw Failure{"cannot write " + o.save_toc + ": " + std::strerror(error)};
    }
    logf("table of contents of %zu segments, with their checksums, written to %s", segments.size(), o.save_toc.c_str());
}

}  // namespace fanout2::gateway
