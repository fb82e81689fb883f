#include "xcvr_files.h"

#include <string.h>

#include "kel_board_paths.h"
#include "kel_xcvr_polld.h"
#include "kel_xcvr_servd.h"
#include "msq_release.h"

namespace xcvr_test {

namespace {

const char *const kPrefixes[kGroups] = {KEL_PORT_1_8, KEL_PORT_9_16, KEL_PORT_17_24,
                                        KEL_PORT_25_32};
const char *const kSuffixes[] = {"present", "irq_status", "irq_msk", "modsel", "rst", "lpmode"};

uint32_t *const kCaches[] = {&kel_xcvr_present_cache_bmap,   &kel_xcvr_modsel_cache_bmap,
                             &kel_xcvr_reset_cache_bmap,     &kel_xcvr_intr_msk_cache_bmap,
                             &kel_xcvr_init_done_cache_bmap, &kel_xcvr_lpmode_cache_bmap};

struct Loaded {
    xcvrirq_entry table[XCVRIRQ_DATA_NUM];
    uint32_t caches[std::size(kCaches)];
};

Loaded capture() {
    Loaded l;
    memcpy(l.table, xcvrirq_data, sizeof(l.table));
    for (size_t i = 0; i < std::size(kCaches); i++) l.caches[i] = *kCaches[i];
    return l;
}

// Taken before main(): table and caches are constant-initialised, so this copy
// sees their load values.
const Loaded kLoaded = capture();

}  // namespace

void load_values_restore() {
    memcpy(xcvrirq_data, kLoaded.table, sizeof(kLoaded.table));
    for (size_t i = 0; i < std::size(kCaches); i++) *kCaches[i] = kLoaded.caches[i];
}

std::string attr_path(int group, const std::string &suffix) {
    return kPrefixes[group] + suffix;
}

std::string pin_text(const std::string &hex) {
    std::string text = hex;
    text.resize(3, '\0');
    return text;
}

void XcvrFiles::SetUp() {
    VBOARD_REQUIRE_SANDBOX();
    load_values_restore();
    sb_ = std::make_unique<vboard::Sandbox>();
    kel_test::msq_release_all();
    for (int g = 0; g < kGroups; g++)
        for (const char *suffix : kSuffixes) sb_->write_file(attr_path(g, suffix), kUntouched);
}

void XcvrFiles::TearDown() {
    if (sb_) kel_test::msq_release_all();
}

std::string XcvrFiles::attr(int group, const std::string &suffix) const {
    return sb_->read_file(attr_path(group, suffix));
}

void XcvrFiles::set_attr(int group, const std::string &suffix, const std::string &text) {
    sb_->write_file(attr_path(group, suffix), text);
}

void XcvrFiles::refuse_writes(int group, const std::string &suffix) {
    sb_->bind("/dev/full", attr_path(group, suffix));
}

}  // namespace xcvr_test
