#include "xcvr_files.h"

#include "kel_board_paths.h"

namespace xcvr_test {

namespace {

const char *const kPrefixes[kGroups] = {KEL_PORT_1_8, KEL_PORT_9_16, KEL_PORT_17_24,
                                        KEL_PORT_25_32};
const char *const kSuffixes[] = {"present", "irq_status", "irq_msk", "modsel", "rst", "lpmode"};

}  // namespace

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
    sb_ = std::make_unique<vboard::Sandbox>();
    for (int g = 0; g < kGroups; g++)
        for (const char *suffix : kSuffixes) sb_->write_file(attr_path(g, suffix), kUntouched);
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
