// kel-board-status when the board's text is hostile: bytes that are not UTF-8,
// terminal control sequences, quotes, backslashes, newlines, nothing at all,
// in a model string and in attributes that should hold numbers. promtool
// takes every --prometheus output, a real node_exporter serves the worst one,
// the text panel sends no control byte to the terminal, and --json conforms to
// its schema.
#include <errno.h>
#include <gtest/gtest.h>
#include <iconv.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "child.h"
#include "kel_board_paths.h"
#include "kel_status/panel.h"
#include "net_support.h"
#include "status_support.h"
#include "vboard/board.h"

namespace {

using vboard::Fault;

const std::string kTool = KEL_BOARD_STATUS_BIN;
const std::string kPromtool = KEL_PROMTOOL;
const std::string kNodeExporter = KEL_NODE_EXPORTER;
const std::string kDir = "/run/node-exporter";
const std::string kProm = kDir + "/kel_board.prom";

// A text as an attribute holds it (the driver adds the newline), the reason
// a number attribute holding it has, and the model label it makes, as the
// file writes it: the rule's "\\" and "\xHH" with the exposition format's
// own escapes on top ("\\" for a backslash, "\"" for a quote).
struct Hostile {
    const char *name;
    std::string text;
    const char *reason;
    std::string label;
};

const std::string kWorst =
    "FSE\xff\xfe"
    "048-180G\x80\x1b[2J\xc2\x9b\"\\\n\x07\x7f\xed\xa0\x80\xc0\xaf";

const Hostile kCases[] = {
    {"QuoteBackslashControl", "A\"\\\x01\xff\xc3\xa9\t", "not_a_number",
     R"(A\"\\\\\\x01\\xff)"
     "\xc3\xa9"
     R"(\\x09)"},
    {"NotANumber", "zz", "not_a_number", "zz"},
    {"InvalidUtf8", "\xff\xfe", "not_a_number", R"(\\xff\\xfe)"},
    {"ModelWithBadBytes",
     "FSE\xff\xfe"
     "048-180G\x80",
     "not_a_number", R"(FSE\\xff\\xfe048-180G\\x80)"},
    {"LoneContinuation", "\x80", "not_a_number", R"(\\x80)"},
    {"Continuations", "\x80\xbf", "not_a_number", R"(\\x80\\xbf)"},
    {"Overlong", "\xc0\xaf", "not_a_number", R"(\\xc0\\xaf)"},
    {"Surrogate", "\xed\xa0\x80", "not_a_number", R"(\\xed\\xa0\\x80)"},
    {"BeyondUnicode", "\xf4\x90\x80\x80", "not_a_number", R"(\\xf4\\x90\\x80\\x80)"},
    {"CutShort", "\xf0\x9f\x98!", "not_a_number", R"(\\xf0\\x9f\\x98!)"},
    {"Utf8", "\xf0\x9f\x98\x80 \xc3\xa9", "not_a_number", "\xf0\x9f\x98\x80 \xc3\xa9"},
    {"ClearScreen", "\x1b[2J", "not_a_number", R"(\\x1b[2J)"},
    {"Bell", "\x07", "not_a_number", R"(\\x07)"},
    {"Del", "\x7f", "not_a_number", R"(\\x7f)"},
    {"C0", "\x7f\b\r\f\x1f", "not_a_number", R"(\\x7f\\x08\\x0d\\x0c\\x1f)"},
    {"C1Csi", "\xc2\x9b", "not_a_number", R"(\\xc2\\x9b)"},
    {"Quote", "\"", "not_a_number", R"(\")"},
    {"Backslash", "\\", "not_a_number", R"(\\\\)"},
    {"BackslashX", "\\xff", "not_a_number", R"(\\\\xff)"},
    {"Newline", "A\nB", "not_a_number", R"(A\\x0aB)"},
    {"Nul", std::string("1\0002", 3), "not_a_number", R"(1\\x002)"},  // 1, NUL, 2
    {"Empty", "", "not_a_number", ""},
    {"TooLong", std::string(63, 'W') + "\xc3\xa9", "not_a_number",
     std::string(63, 'W') + R"(\\xc3)"},
    {"OutOfRange", "99999999999999999999", "out_of_range", "99999999999999999999"},
    {"Worst", kWorst, "not_a_number",
     R"(FSE\\xff\\xfe048-180G\\x80\\x1b[2J\\xc2\\x9b\"\\\\\\x0a\\x07\\x7f\\xed\\xa0\\x80\\xc0\\xaf)"},
};

// Whether s is UTF-8, by glibc's converter (strict: no overlong forms, no
// surrogates, nothing beyond U+10FFFF).
bool is_utf8(const std::string &s) {
    iconv_t cd = iconv_open("UTF-32LE", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    std::string out(s.size() * 4 + 4, '\0');
    char *in = const_cast<char *>(s.data()), *to = out.data();
    size_t in_left = s.size(), out_left = out.size();
    size_t r = iconv(cd, &in, &in_left, &to, &out_left);
    iconv_close(cd);
    return r != static_cast<size_t>(-1) && in_left == 0;
}

// The first control character (C0 but newline, DEL, C1 as UTF-8) in s, or npos.
size_t control_at(const std::string &s) {
    for (size_t i = 0; i < s.size(); i++) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if ((c < 0x20 && c != '\n') || c == 0x7f) return i;
        if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xa0) return i;
    }
    return std::string::npos;
}

bool has_line(const std::string &text, const std::string &line) {
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

class OpsStatusHostile : public ::testing::Test {
  protected:
    void SetUp() override {
        VBOARD_REQUIRE_SANDBOX();
        sb_.emplace();
        board_.emplace(*sb_);
        sb_->make_dir(kDir);
        ops_test::start_known_board(*board_);
        model_ = board_->psu_hwmon(0) + "/" KEL_PSU_MODEL_ATTR;
        item_ = board_->psu_hwmon(0) + "/ot_warning";
        rpm_ = kel_status::read_panel().fan_ctrl[1].text + "/fan2_input";
    }
    // The hostile text in the model and in a hexadecimal CPLD attribute, a
    // decimal CPLD attribute and two decimal hwmon attributes.
    std::vector<std::string> set_text(const std::string &text) {
        std::vector<std::string> numbers = {KEL_PORT_25_32 "irq_status", KEL_FAN_LED, item_, rpm_};
        board_->fault(model_, Fault::raw(text + "\n"));
        for (const std::string &path : numbers) board_->fault(path, Fault::raw(text + "\n"));
        return numbers;
    }
    vboard::Board &board() { return *board_; }
    std::optional<vboard::Sandbox> sb_;
    std::optional<vboard::Board> board_;
    std::string model_, item_, rpm_;
};

// Each hostile text, in every kind of attribute the tool reads: the metrics
// pass promtool with the model label as worked out by hand and the read
// errors by their fixed reason; the panel holds no control character and is
// UTF-8; the JSON conforms to its schema.
TEST_F(OpsStatusHostile, EveryOutputStaysValid) {
    char dir[] = "/tmp/kel-hostile-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr) << strerror(errno);
    std::string captures;
    for (const Hostile &c : kCases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> numbers = set_text(c.text);
        kel_status::Panel p = kel_status::read_panel();
        std::string prom = kel_status::render_prometheus(p);
        std::string text = kel_status::render_panel(p);
        captures += kel_status::render_json(p, time(nullptr));
        EXPECT_TRUE(has_line(prom, "kel_psu_model_info{psu=\"1\",model=\"" + c.label + "\"} 1"))
            << prom;
        for (const std::string &path : numbers)
            EXPECT_TRUE(has_line(
                prom, "kel_read_error{path=\"" + path + "\",reason=\"" + c.reason + "\"} 1"))
                << path << "\n"
                << prom;
        EXPECT_TRUE(is_utf8(prom));
        EXPECT_EQ(control_at(prom), std::string::npos) << prom;
        EXPECT_TRUE(is_utf8(text)) << text;
        EXPECT_EQ(control_at(text), std::string::npos) << text;
        FILE *f = fopen((std::string(dir) + "/" + c.name + ".prom").c_str(), "we");
        ASSERT_NE(f, nullptr);
        fputs(prom.c_str(), f);
        fclose(f);
    }
    ops_test::expect_valid_json(captures);
    if (!kPromtool.empty()) {
        // One shell for all the files: each that promtool finds fault with is named.
        ops_test::RunResult check =
            ops_test::run({"/bin/sh", "-c",
                           "for f in \"$1\"/*.prom; do out=$(\"$0\" check metrics < \"$f\" 2>&1); "
                           "[ $? = 0 ] && [ -z \"$out\" ] || echo \"$f: $out\"; done",
                           kPromtool, dir},
                          std::chrono::seconds(60));
        EXPECT_EQ(check.status, 0);
        EXPECT_EQ(check.output, "");
    }
    ops_test::run({"/bin/rm", "-r", dir});
}

// The panel shows the board's text by the same rule, here worked out by hand.
TEST_F(OpsStatusHostile, PanelShowsTheTextEscaped) {
    set_text(
        "FSE\xff\xfe"
        "048-180G\x1b[2J");
    std::string text = kel_status::render_panel(kel_status::read_panel());
    EXPECT_NE(text.find("\nPS1  yes     yes   FSE\\xff\\xfe048-180G\\x1b[2J (unknown)"),
              std::string::npos)
        << text;
    EXPECT_NE(
        text.find("\n  " KEL_PORT_25_32
                  "irq_status: unreadable (not a number: \"FSE\\xff\\xfe048-180G\\x1b[2J\")\n"),
        std::string::npos)
        << text;
    set_text("a\\b\"c\nd\xc2\x9b");
    text = kel_status::render_panel(kel_status::read_panel());
    EXPECT_NE(text.find("\nPS1  yes     yes   a\\\\b\"c\\x0ad\\xc2\\x9b (unknown)"),
              std::string::npos)
        << text;
}

// Each way a read fails has its reason, and the errno by name where there is
// one: in the metrics without the words, in the JSON with them.
TEST_F(OpsStatusHostile, ReadErrorsHaveFixedReasons) {
    struct {
        std::string path;
        Fault fault;
        std::string labels, json;
    } cases[] = {
        {KEL_POWER_LED, Fault::missing(), "reason=\"missing\"",
         "\"error\":\"No such file or directory\",\"reason\":\"missing\",\"errno\":\"ENOENT\""},
        {KEL_FAN_LED, Fault::read_error(EACCES), "reason=\"unreadable\",errno=\"EACCES\"",
         "\"error\":\"Permission denied\",\"reason\":\"unreadable\",\"errno\":\"EACCES\""},
        {KEL_FAN_TYPE(3), Fault::read_error(EIO), "reason=\"unreadable\",errno=\"EIO\"",
         "\"error\":\"Input/output error\",\"reason\":\"unreadable\",\"errno\":\"EIO\""},
        {item_, Fault::read_error(EBUSY), "reason=\"unreadable\",errno=\"EBUSY\"",
         "\"error\":\"Device or resource busy\",\"reason\":\"unreadable\",\"errno\":\"EBUSY\""},
        {KEL_PORT_9_16 "rst", Fault::raw("0x1ffffffffffffffff\n"), "reason=\"out_of_range\"",
         "\"error\":\"out of range: \\\"0x1ffffffffffffffff\\\"\",\"reason\":\"out_of_range\","
         "\"errno\":null"},
    };
    for (const auto &c : cases) board().fault(c.path, c.fault);
    ops_test::RunResult prom = ops_test::run({kTool, "--prometheus"});
    ops_test::RunResult json = ops_test::run({kTool, "--json"});
    for (const auto &c : cases) {
        EXPECT_TRUE(
            has_line(prom.output, "kel_read_error{path=\"" + c.path + "\"," + c.labels + "} 1"))
            << c.path << "\n"
            << prom.output;
        EXPECT_NE(json.output.find("{\"path\":\"" + c.path + "\"," + c.json + "}"),
                  std::string::npos)
            << c.path << "\n"
            << json.output;
    }
    ops_test::expect_valid_json(json.output);
}

// node_exporter keeps the file with the worst text in it, the errors with
// and without an errno side by side, and serves every kel_ series of it.
TEST_F(OpsStatusHostile, NodeExporterServesTheWorstFile) {
    if (kNodeExporter.empty())
        GTEST_SKIP() << "node_exporter not installed (Debian package prometheus-node-exporter)";
    ASSERT_EQ(ops_test::enter_private_loopback(), 0);
    set_text(kWorst);
    ASSERT_EQ(ops_test::run({kTool, "--prometheus", "--output", kProm}).status, 1);
    std::string file = sb_->read_file(kProm);
    std::string page;
    EXPECT_TRUE(ops_test::scrape_textfiles(kNodeExporter, kDir, [](const std::string &p) {
        return p.find("node_textfile_scrape_error ") != std::string::npos;
    }, page)) << page;
    EXPECT_NE(page.find("node_textfile_scrape_error 0\n"), std::string::npos) << page << file;
    // node_exporter writes the labels in name order, escaped as the file has them.
    const Hostile &worst = kCases[std::size(kCases) - 1];
    for (const std::string &line : std::vector<std::string>{
             "kel_psu_model_info{model=\"" + worst.label + "\",psu=\"1\"} 1\n",
             "kel_read_error{errno=\"EIO\",path=\"" KEL_FAN_TYPE(3) "\",reason=\"unreadable\"} 1\n",
             // The collector gives the family one label set: no errno is an empty one.
             "kel_read_error{errno=\"\",path=\"" KEL_FAN_LED "\",reason=\"not_a_number\"} 1\n",
             "kel_read_errors 5\n", "kel_board_type 1\n"})
        EXPECT_NE(page.find(line), std::string::npos) << line << page;
    // Every family of the file is served.
    for (size_t at = 0; (at = file.find("# TYPE ", at)) != std::string::npos; at++) {
        std::string family = file.substr(at + 7, file.find(' ', at + 7) - at - 7);
        EXPECT_NE(page.find("# TYPE " + family + " gauge\n"), std::string::npos) << family;
    }
}

}  // namespace
