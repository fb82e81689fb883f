#include "status_support.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <regex>

#include "child.h"
#include "kel_board_paths.h"

namespace ops_test {

void put(const std::string &path, const std::string &text) {
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size())) << path;
    close(fd);
}

void instantiate_psu(int index) {
    put(KEL_PSU_NEW_DEVICE, index == 0 ? "fse000 88" : "fse000 89");
}

void start_known_board(vboard::Board &board) {
    using vboard::Psu;
    using vboard::Qsfp;
    board.brd_type(1).psu(0, Psu::normal("FSE048-180G")).psu(1, Psu::absent());
    board.trays_all_good(0).tray(3, vboard::Tray::empty()).qsfp(5, Qsfp::with_power_class(1));
    board.qsfp(17, Qsfp::with_power_class(4)).rotor(2, 480, 1).rotor(9, 7200, 0);
    board.psu_item(0, 4, 1);
    board.fault(KEL_FAN_TYPE(3), vboard::Fault::read_error(EIO));
    board.fault(KEL_PORT_25_32 "irq_status", vboard::Fault::raw("zz\n"));
    board.start();
    instantiate_psu(0);
    put(KEL_POWER_LED, "2");
    put(KEL_FAN_LED, "1");
    put(KEL_FAN_TRAY_LED(2), "1");
    put(KEL_PORT_1_8 "rst", "10");     // port 5 out of reset
    put(KEL_PORT_1_8 "modsel", "ef");  // and selected
    put(KEL_PORT_1_8 "irq_msk", "10");
    put(KEL_I2C_DEVICES "/3-0020/hwmon/hwmon0/pwm3", "254");
    // Out of reset the module boots and flags its initialisation: pending.
    ASSERT_TRUE(
        vboard::wait_until([&] { return board.attr(KEL_PORT_1_8 "irq_status") == "ef\n"; }));
}

namespace {

// Reads the schema and the captures as UTF-8 (strictly: a byte that is not
// UTF-8 fails), checks the schema itself, then every non-empty line.
const char kValidate[] = R"(import json, sys
from jsonschema import Draft202012Validator
with open(sys.argv[1], encoding="utf-8") as f:
    schema = json.load(f)
Draft202012Validator.check_schema(schema)
validator = Draft202012Validator(schema)
with open(sys.argv[2], "rb") as f:
    lines = f.read().decode("utf-8").split("\n")
bad = 0
for n, line in enumerate(lines, 1):
    if not line.strip():
        continue
    for e in validator.iter_errors(json.loads(line)):
        bad = 1
        where = "/".join(str(p) for p in e.absolute_path)
        print("line %d: /%s: %s" % (n, where, e.message[:200]))
sys.exit(bad)
)";

}  // namespace

void expect_valid_json(const std::string &captures) {
    expect_valid_json_against(KEL_JSON_SCHEMA, captures);
}

namespace {

// A scratch file holding text; removed when it goes.
struct Scratch {
    char path[32] = "/tmp/kel-capture-XXXXXX";
    bool written = false;
    explicit Scratch(const std::string &text) {
        int fd = mkostemp(path, O_CLOEXEC);
        if (fd < 0) return;
        written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        close(fd);
    }
    ~Scratch() { unlink(path); }
};

}  // namespace

PromCheck promtool_check_text(const std::string &metrics) {
    if (std::string(KEL_PROMTOOL).empty()) return {};
    Scratch file(metrics);
    if (!file.written) return {-1, "cannot write a scratch file"};
    RunResult r =
        run({"/bin/sh", "-c", std::string(KEL_PROMTOOL) + " check metrics < " + file.path});
    return {r.status, r.output};
}

void expect_valid_json_against(const std::string &schema, const std::string &captures) {
    static bool told = false;
    if (std::string(KEL_JSON_VALIDATOR).empty()) {
        if (!told) fprintf(stderr, "JSON captures not checked: no python3-jsonschema\n");
        told = true;
        return;
    }
    char file[] = "/tmp/kel-capture-XXXXXX";
    int fd = mkostemp(file, O_CLOEXEC);
    ASSERT_GE(fd, 0) << strerror(errno);
    bool written =
        write(fd, captures.data(), captures.size()) == static_cast<ssize_t>(captures.size());
    close(fd);
    RunResult r = written ? run({KEL_JSON_VALIDATOR, "-c", kValidate, schema, file}) : RunResult{};
    unlink(file);
    ASSERT_TRUE(written) << file;
    EXPECT_EQ(r.status, 0) << r.output << "in\n" << captures.substr(0, 4096);
}

std::string without_time(const std::string &json) {
    return std::regex_replace(json, std::regex("\"time\":\"[^\"]*\","), "");
}

}  // namespace ops_test
