// Identity of the records this library sends: its module identifier and the offsets of its
// record formats.
#include "cohprobe_log.h"

#include "base/signal_hold.h"

#include <elf.h>
#include <link.h>

#include <cstring>

// Provided by the linker: the ELF header of this very object as it is mapped, and the bounds of
// the section that holds every record format.
extern "C" const ElfW(Ehdr) __ehdr_start __attribute__((visibility("hidden")));
extern "C" const char __start_cohprobe_log_formats[] __attribute__((visibility("hidden")));

namespace cohprobe::log {
namespace {

constexpr uint32_t kBuildIdNoteType = NT_GNU_BUILD_ID;
constexpr char kGnuNoteName[] = "GNU";

size_t align4(size_t value)
{
    return (value + 3) & ~static_cast<size_t>(3);
}

// Walks one PT_NOTE segment for the GNU build id.
bool find_build_id(const unsigned char *notes, size_t size, uint32_t *id)
{
    size_t at = 0;
    while (at + sizeof(ElfW(Nhdr)) <= size) {
        ElfW(Nhdr) header;
        memcpy(&header, notes + at, sizeof(header));
        size_t name_at = at + sizeof(header);
        size_t desc_at = name_at + align4(header.n_namesz);
        size_t next = desc_at + align4(header.n_descsz);
        if (next > size) {
            return false;
        }
        if (header.n_type == kBuildIdNoteType && header.n_namesz == sizeof(kGnuNoteName) &&
            memcmp(notes + name_at, kGnuNoteName, sizeof(kGnuNoteName)) == 0 && header.n_descsz >= 4) {
            const unsigned char *desc = notes + desc_at;
            *id = static_cast<uint32_t>(desc[0]) << 24 | static_cast<uint32_t>(desc[1]) << 16 |
                  static_cast<uint32_t>(desc[2]) << 8 | desc[3];
            return true;
        }
        at = next;
    }
    return false;
}

uint32_t read_module_id()
{
    // The linker's symbol names only the ELF header, but the whole first segment is mapped behind
    // it: reach the program headers and notes through the address, not through that object.
    const uintptr_t base = reinterpret_cast<uintptr_t>(&__ehdr_start);
    const ElfW(Ehdr) &elf = __ehdr_start;
    const auto *program_headers = reinterpret_cast<const ElfW(Phdr) *>(base + elf.e_phoff);
    // Addresses in the program headers are relative to the first loadable segment's address,
    // which is where the ELF header itself is mapped.
    uintptr_t first_load = 0;
    for (int i = 0; i < elf.e_phnum; ++i) {
        if (program_headers[i].p_type == PT_LOAD) {
            first_load = program_headers[i].p_vaddr - program_headers[i].p_offset;
            break;
        }
    }
    for (int i = 0; i < elf.e_phnum; ++i) {
        const ElfW(Phdr) &segment = program_headers[i];
        if (segment.p_type != PT_NOTE) {
            continue;
        }
        uint32_t id = 0;
        const auto *notes = reinterpret_cast<const unsigned char *>(base + (segment.p_vaddr - first_load));
        if (find_build_id(notes, segment.p_memsz, &id)) {
            return id;
        }
    }
    return 0;
}

} // namespace

uint32_t module_id()
{
    // Computed once; a report from a signal handler racing the first one computes the same value.
    static volatile uint32_t cached = 0;
    static volatile bool known = false;
    if (!known) {
        cached = read_module_id();
        known = true;
    }
    return cached;
}

uint32_t format_offset(const char *record_format)
{
    return static_cast<uint32_t>(record_format - __start_cohprobe_log_formats);
}

void hold_output_signals(sigset_t *previous)
{
    hold_every_signal(previous);
}

void release_output_signals(const sigset_t *previous)
{
    restore_signal_mask(previous);
}

} // namespace cohprobe::log
