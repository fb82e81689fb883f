// kel-board-status for fleet tools: --json read back by a strict JSON reader,
// --prometheus checked by promtool and served by a real node_exporter, and the
// output file replaced whole while a reader polls it.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>

#include "child.h"
#include "kel_board_paths.h"
#include "net_support.h"
#include "status_support.h"
#include "vboard/board.h"
#include "vboard/json.h"

namespace {

using vboard::Board;
using vboard::json::Value;

// Runs the tool as a collector would and checks its JSON and metrics against the fixed state that
// start_known_board sets up. JSON members are flattened to text by path and compared with a table;
// metrics are compared line by line, then handed to promtool and node_exporter. The last tests
// cover the output file: a thread polls its directory while the tool rewrites it, and a path that
// cannot be written must give its own status. Runs on the known board are expected to end with 1,
// even when their output is exactly what the test wants.
const std::string kTool = KEL_BOARD_STATUS_BIN;
// If this path or the next is empty, the test that needs the program is skipped instead of
// failing.
const std::string kPromtool = KEL_PROMTOOL;
const std::string kNodeExporter = KEL_NODE_EXPORTER;
const std::string kDir = "/run/node-exporter";
const std::string kProm = kDir + "/kel_board.prom";

// The board is built here but not started. Each test calls start_known_board when it needs to,
// which lets the promtool test first run the tool on a host without a board.
class OpsStatusFormats : public ::testing::Test {
  protected:
    void SetUp() override {
        VBOARD_REQUIRE_SANDBOX();
        sb_.emplace();
        board_.emplace(*sb_);
        // The directory has to exist before the tool writes there: a missing one ends the run with
        // status 3, as the last test shows.
        sb_->make_dir(kDir);
    }
    Board &board() { return *board_; }
    std::optional<vboard::Sandbox> sb_;
    std::optional<Board> board_;
};

// A member by path ("psus.0.items.ot_fault"), as compact JSON-ish text for
// comparing: numbers, true/false/null, strings in quotes; "absent" if missing.
std::string at(const Value &root, const std::string &path) {
    const Value *v = &root;
    size_t from = 0;
    // Each round takes one key and steps into it. For "psus.0.psu" the dots are at 4 and 6, so the
    // keys are "psus", "0" and "psu", and the loop breaks after the key with no dot behind it. A
    // step that finds nothing leaves v null and ends the walk.
    while (v && from <= path.size()) {
        size_t dot = path.find('.', from);
        std::string key = path.substr(from, dot == std::string::npos ? dot : dot - from);
        if (v->is(Value::Type::kArray)) {
            // Array steps count from 0, so "ports.4" is port 5. An index past the end gives
            // "absent", while a key that is not a number makes stoul throw.
            size_t i = std::stoul(key);
            v = i < v->items.size() ? &v->items[i] : nullptr;
        } else {
            v = v->find(key);
        }
        if (dot == std::string::npos) break;
        from = dot + 1;
    }
    if (!v) return "absent";
    switch (v->type) {
        case Value::Type::kNull:
            return "null";
        case Value::Type::kBool:
            return v->boolean ? "true" : "false";
        case Value::Type::kNumber:
            // The cast drops any fraction, so 480.7 would compare equal to "480".
            return std::to_string(static_cast<long>(v->number));
        case Value::Type::kString:
            // The string is put between quotes unescaped, so an expected text with quotes of its
            // own looks unbalanced but is right.
            return "\"" + v->string + "\"";
        default:
            // Arrays are compared by length alone, as in "[32]"; their elements need paths of
            // their own.
            return "[" + std::to_string(v->items.size()) + "]";
    }
}

TEST_F(OpsStatusFormats, JsonReadsBackAsTheBoardIs) {
    ops_test::start_known_board(board());
    ops_test::RunResult r = ops_test::run({kTool, "--json"});
    EXPECT_EQ(r.status, 1) << r.output;  // two attributes unreadable
    // The first newline must also be the last byte, which allows no line break inside the object.
    ASSERT_EQ(r.output.find('\n'), r.output.size() - 1) << "one line: " << r.output;
    ops_test::expect_valid_json(r.output);
    Value root;
    ASSERT_NO_THROW(root = vboard::json::parse(r.output)) << r.output;
    const std::string ps1 = "\"" + board().psu_hwmon(0) + "\"";
    // Paths count from 0 but the numbers in the document from 1, with two fans to a tray: trays.1
    // is tray 2 and its first fan is 3, trays.4 is tray 5 and its second fan is 10. What could not
    // be read is null and not false: tray 3's type and its type_ok, and the pending interrupt of
    // port 32. errno is null for "zz", because that read succeeded and only the text was wrong.
    const std::pair<const char *, std::string> cases[] = {
        {"schema", "2"},
        {"tool", "\"kel-board-status " KEL_VERSION "\""},
        {"board", "true"},
        {"board_type", "1"},
        {"expected_psu_model", "\"FSE048-180G\""},
        {"expected_fan_type", "0"},
        {"power_led", "2"},
        {"fan_led", "1"},
        {"psus", "[2]"},
        {"psus.0.psu", "1"},
        {"psus.0.present", "true"},
        {"psus.0.powered", "true"},
        {"psus.0.hwmon", ps1},
        {"psus.0.model", "\"FSE048-180G\""},
        {"psus.0.model_type", "1"},
        {"psus.0.model_ok", "true"},
        {"psus.0.items.ot_fault", "true"},
        {"psus.0.items.vout_ov_fault", "false"},
        {"psus.1.present", "false"},
        {"psus.1.powered", "false"},
        {"psus.1.hwmon", "null"},
        {"psus.1.model", "null"},
        {"psus.1.model_ok", "null"},
        {"psus.1.items", "null"},
        {"trays", "[6]"},
        {"trays.1.tray", "2"},
        {"trays.1.present", "true"},
        {"trays.1.type", "0"},
        {"trays.1.type_ok", "true"},
        {"trays.1.led", "1"},
        {"trays.1.fans.0.fan", "3"},
        {"trays.1.fans.0.rpm", "480"},
        {"trays.1.fans.0.duty", "254"},
        {"trays.1.fans.0.fault", "true"},
        {"trays.1.fans.1.fault", "false"},
        {"trays.2.type", "null"},
        {"trays.2.type_ok", "null"},
        {"trays.3.present", "false"},
        {"trays.4.fans.1.fan", "10"},
        {"trays.4.fans.1.rpm", "7200"},
        {"ports", "[32]"},
        {"ports.0.present", "false"},
        {"ports.4.port", "5"},
        {"ports.4.present", "true"},
        {"ports.4.in_reset", "false"},
        {"ports.4.selected", "true"},
        {"ports.4.irq_masked", "false"},
        {"ports.4.irq_pending", "true"},
        {"ports.16.port", "17"},
        {"ports.16.present", "true"},
        {"ports.16.in_reset", "true"},
        {"ports.16.selected", "false"},
        {"ports.16.irq_masked", "true"},
        {"ports.16.irq_pending", "false"},
        {"ports.31.present", "false"},
        {"ports.31.irq_pending", "null"},
        {"unreadable", "[2]"},
        {"unreadable.0.path", "\"" KEL_PORT_25_32 "irq_status\""},
        {"unreadable.0.error", "\"not a number: \"zz\"\""},
        {"unreadable.0.reason", "\"not_a_number\""},
        {"unreadable.0.errno", "null"},
        {"unreadable.1.path", "\"" KEL_FAN_TYPE(3) "\""},
        {"unreadable.1.error", "\"Input/output error\""},
        {"unreadable.1.reason", "\"unreadable\""},
        {"unreadable.1.errno", "\"EIO\""},
    };
    for (const auto &[path, want] : cases) EXPECT_EQ(at(root, path), want) << path;
    // The time changes from run to run, so only its shape is checked.
    std::string time = at(root, "time");
    EXPECT_TRUE(
        std::regex_match(time, std::regex("\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\"")))
        << time;
}

// Text from the hardware goes into JSON strings escaped; bytes that are not
// UTF-8 become the characters U+0080..U+00FF rather than breaking the document.
TEST_F(OpsStatusFormats, JsonEscapesWhatTheBoardSays) {
    ops_test::start_known_board(board());
    board().fault(board().psu_hwmon(0) + "/mfr_model",
                  vboard::Fault::raw("A\"\\\x01\xff\xc3\xa9\t\n"));
    ops_test::RunResult r = ops_test::run({kTool, "--json"});
    // The final newline of the attribute is dropped, but the tab before it stays. The lone byte ff
    // becomes U+00FF, written c3 bf, while c3 a9 is already UTF-8 and passes unchanged.
    EXPECT_NE(r.output.find("\"model\":\"A\\\"\\\\\\u0001\xc3\xbf\xc3\xa9\\t\""), std::string::npos)
        << r.output;
    Value root;
    ASSERT_NO_THROW(root = vboard::json::parse(r.output)) << r.output;
    EXPECT_EQ(at(root, "psus.0.model"), "\"A\"\\\x01\xc3\xbf\xc3\xa9\t\"");
    EXPECT_EQ(at(root, "psus.0.model_type"), "null");
    // A model that was read but not recognised is false here, with a null type. For the absent PSU
    // in the test above, model_ok is null.
    EXPECT_EQ(at(root, "psus.0.model_ok"), "false");
    ops_test::expect_valid_json(r.output);
}

// Each kind of byte run that is not UTF-8, in a model and in an error text,
// reads back as the characters U+0080..U+00FF of its bytes; UTF-8 and
// control characters read back as they were.
TEST_F(OpsStatusFormats, JsonKeepsEveryByteOfTheBoardsText) {
    ops_test::start_known_board(board());
    const std::string model = board().psu_hwmon(0) + "/mfr_model";
    struct {
        // bytes is what the attribute holds and text what the parser must give back. A stray byte
        // from 80 to bf turns into c2 and itself; one from c0 up turns into c3 and the byte less
        // 40 (hex). So c0 af reads back as c3 80 c2 af.
        std::string bytes, text;
    } cases[] = {
        {"\xc0\xaf", "\xc3\x80\xc2\xaf"},                            // overlong '/'
        {"\xed\xa0\x80", "\xc3\xad\xc2\xa0\xc2\x80"},                // U+D800, a surrogate
        {"\xf4\x90\x80\x80", "\xc3\xb4\xc2\x90\xc2\x80\xc2\x80"},    // beyond U+10FFFF
        {"\xf0\x9f\x98!", "\xc3\xb0\xc2\x9f\xc2\x98!"},              // cut short
        {"\x80\xbf", "\xc2\x80\xc2\xbf"},                            // continuations alone
        {"\xf0\x9f\x98\x80 \xc3\xa9", "\xf0\x9f\x98\x80 \xc3\xa9"},  // UTF-8 as it is
        {"\x7f\b\r\f\x1f", "\x7f\b\r\f\x1f"},
    };
    std::string captures;
    for (const auto &c : cases) {
        board().fault(model, vboard::Fault::raw("A" + c.bytes + "\n"));
        // The leading A keeps the text from being a number whatever follows it, so the bytes come
        // back inside the error message.
        board().fault(KEL_PORT_25_32 "irq_status", vboard::Fault::raw("A" + c.bytes + "\n"));
        ops_test::RunResult r = ops_test::run({kTool, "--json"});
        captures += r.output;
        Value root;
        ASSERT_NO_THROW(root = vboard::json::parse(r.output)) << r.output;
        EXPECT_EQ(at(root, "psus.0.model"), "\"A" + c.text + "\"") << c.bytes;
        EXPECT_EQ(at(root, "unreadable.0.error"), "\"not a number: \"A" + c.text + "\"\"")
            << c.bytes;
    }
    // Each output ends in a newline, so the collected text is one object a line and can be
    // validated in a single call.
    ops_test::expect_valid_json(captures);
}

// In watch mode one object a line, each whole.
TEST_F(OpsStatusFormats, JsonWatchWritesOneObjectALine) {
    ops_test::start_known_board(board());
    ops_test::RunResult r = ops_test::run({kTool, "--json", "--watch", "0.1", "--count", "3"});
    EXPECT_EQ(r.status, 1) << r.output;
    std::vector<Value> reads;
    ASSERT_NO_THROW(reads = vboard::json::parse_all(r.output)) << r.output;
    ASSERT_EQ(reads.size(), 3u) << r.output;
    // Three objects and three newlines together show that no object is spread over several lines.
    EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 3) << r.output;
    ops_test::expect_valid_json(r.output);
    for (const Value &v : reads) EXPECT_EQ(at(v, "ports.4.present"), "true");
}

TEST_F(OpsStatusFormats, PrometheusHasAMetricForEachState) {
    ops_test::start_known_board(board());
    ops_test::RunResult r = ops_test::run({kTool, "--prometheus"});
    EXPECT_EQ(r.status, 1) << r.output;
    // Kept in a named string because lines stores only its c_str(), which has to stay valid until
    // the loop below is done.
    const std::string ps1_model = "kel_psu_model_info{psu=\"1\",model=\"FSE048-180G\"} 1";
    const char *lines[] = {
        "# HELP kel_board_present 1 when the board's port CPLDs (1-0032, 1-0033) are there.",
        "# TYPE kel_board_present gauge",
        "kel_board_present 1",
        "kel_board_type 1",
        "kel_power_led 2",
        "kel_fan_led 1",
        "kel_psu_present{psu=\"1\"} 1",
        "kel_psu_present{psu=\"2\"} 0",
        "kel_psu_powered{psu=\"2\"} 0",
        "kel_psu_driver{psu=\"1\"} 1",
        "kel_psu_driver{psu=\"2\"} 0",
        ps1_model.c_str(),
        "kel_psu_model_ok{psu=\"1\"} 1",
        "kel_psu_item{psu=\"1\",item=\"ot_fault\"} 1",
        "kel_psu_item{psu=\"1\",item=\"fan1_alarm\"} 0",
        "kel_fan_tray_present{tray=\"4\"} 0",
        "kel_fan_tray_type{tray=\"1\"} 0",
        "kel_fan_tray_type_ok{tray=\"1\"} 1",
        "kel_fan_tray_led{tray=\"2\"} 1",
        "# TYPE kel_fan_rpm gauge",
        "kel_fan_rpm{tray=\"2\",fan=\"3\"} 480",
        "kel_fan_rpm{tray=\"5\",fan=\"10\"} 7200",
        "kel_fan_duty{tray=\"2\",fan=\"3\"} 254",
        "kel_fan_fault{tray=\"2\",fan=\"3\"} 1",
        "kel_port_present{port=\"5\"} 1",
        "kel_port_present{port=\"6\"} 0",
        "kel_port_in_reset{port=\"5\"} 0",
        "kel_port_in_reset{port=\"17\"} 1",
        "kel_port_selected{port=\"5\"} 1",
        "kel_port_irq_masked{port=\"5\"} 0",
        "kel_port_irq_pending{port=\"5\"} 1",
        "kel_port_irq_pending{port=\"24\"} 0",
        "kel_read_errors 2",
        "kel_read_error{path=\"" KEL_FAN_TYPE(3) "\",reason=\"unreadable\",errno=\"EIO\"} 1",
        "kel_read_error{path=\"" KEL_PORT_25_32 "irq_status\",reason=\"not_a_number\"} 1",
    };
    // Both sides are framed with newlines: the one added in front of the output lets its first
    // line match, and the one after the wanted line stops "480" from matching "4800".
    for (const char *line : lines)
        EXPECT_NE(("\n" + r.output).find("\n" + std::string(line) + "\n"), std::string::npos)
            << line << "\n"
            << r.output;
    // What could not be read has no sample.
    for (const char *gone : {"kel_fan_tray_type{tray=\"3\"}", "kel_port_irq_pending{port=\"25\"}",
                             "kel_psu_model_info{psu=\"2\""})
        EXPECT_EQ(r.output.find(gone), std::string::npos) << gone;
}

ops_test::RunResult promtool_check(const std::string &file) {
    // The shell is there for the redirection, as promtool reads the metrics from standard input.
    // The file name goes into the command unquoted, so it must be a plain path.
    return ops_test::run({"/bin/sh", "-c", kPromtool + " check metrics < " + file});
}

// promtool's parser and lint (names, HELP, TYPE, label escaping) find nothing,
// on a board with faults and on a host without a board.
TEST_F(OpsStatusFormats, PrometheusPassesPromtool) {
    if (kPromtool.empty()) GTEST_SKIP() << "promtool not installed (Debian package prometheus)";
    // No board yet.
    ops_test::RunResult r = ops_test::run({kTool, "--prometheus", "--output", kProm});
    EXPECT_EQ(r.status, 1) << r.output;
    // Without a board the file holds this one family and nothing else: a collector sees an
    // explicit 0, not an empty file or zeros for parts that are not there.
    EXPECT_EQ(sb_->read_file(kProm),
              "# HELP kel_board_present 1 when the board's port CPLDs (1-0032, 1-0033) are "
              "there.\n# TYPE kel_board_present gauge\nkel_board_present 0\n");
    ops_test::RunResult check = promtool_check(kProm);
    EXPECT_EQ(check.status, 0) << check.output;
    // Checked besides the status, so that even a remark printed by promtool fails the test.
    EXPECT_EQ(check.output, "");
    ops_test::start_known_board(board());
    r = ops_test::run({kTool, "--prometheus", "--output", kProm});
    EXPECT_EQ(r.status, 1) << r.output;
    // With --output the metrics go to the file alone, and nothing is printed.
    EXPECT_EQ(r.output, "");
    check = promtool_check(kProm);
    EXPECT_EQ(check.status, 0) << check.output;
    EXPECT_EQ(check.output, "");
}

// node_exporter with only its textfile collector, on a loopback port of a
// network namespace of our own, serves what the tool wrote.
TEST_F(OpsStatusFormats, NodeExporterServesTheMetrics) {
    if (kNodeExporter.empty())
        GTEST_SKIP() << "node_exporter not installed (Debian package prometheus-node-exporter)";
    // Comes before the exporter is started, because a child process inherits the network namespace
    // of its parent.
    ASSERT_EQ(ops_test::enter_private_loopback(), 0);
    ops_test::start_known_board(board());
    ASSERT_EQ(ops_test::run({kTool, "--prometheus", "--output", kProm}).status, 1);
    std::string page;
    // The predicate asks for a line from the tool's own file, so a page served without that file
    // does not count as a success.
    EXPECT_TRUE(ops_test::scrape_textfiles(kNodeExporter, kDir, [](const std::string &p) {
        return p.find("kel_board_type 1\n") != std::string::npos;
    }, page)) << page;
    // The exporter sorts labels by name, so fan comes before tray here, while the tool writes tray
    // first. The last line shows that the collector itself reported no error with the file.
    for (const char *line :
         {"# TYPE kel_fan_rpm gauge\n", "kel_fan_rpm{fan=\"3\",tray=\"2\"} 480\n",
          "kel_port_present{port=\"5\"} 1\n", "kel_read_errors 2\n",
          "node_textfile_scrape_error 0\n"})
        EXPECT_NE(page.find(line), std::string::npos) << line << page;
}

struct Seen {
    std::atomic<int> reads{0};
    std::vector<std::string> torn, names;  // reader thread only, until joined
};

// Lists the directory and reads every *.prom file in it, until stop.
void poll_directory(const std::string &whole, const std::atomic<bool> &stop, Seen &seen) {
    // stop is looked at only between passes, so a listing that has begun is finished and its
    // directory closed.
    while (!stop) {
        DIR *d = opendir(kDir.c_str());
        if (!d) continue;
        while (struct dirent *e = readdir(d)) {
            std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            // Recorded before the suffix filter, so that temporary files are noted although they
            // are not opened. The limits of 64 names and 4 texts keep a repeated failure from
            // growing the lists without end.
            if (seen.names.size() < 64 && name != "kel_board.prom") seen.names.push_back(name);
            // The length is tested first because size() - 5 would wrap around for a shorter name,
            // and compare would throw.
            if (name.size() < 5 || name.compare(name.size() - 5, 5, ".prom") != 0) continue;
            int fd = open((kDir + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;  // replaced between the listing and the open
            std::string text;
            char buf[4096];
            // An open descriptor stays on the file it found, so a rename during these reads cannot
            // mix two versions. Only a file written in place could be seen half done.
            for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, n);
            close(fd);
            seen.reads++;
            if (text != whole && seen.torn.size() < 4) seen.torn.push_back(text);
        }
        closedir(d);
    }
}

// While the tool rewrites the file again and again, a reader that polls the
// directory as the collector does sees only whole files, and never the
// temporary one under a *.prom name.
TEST_F(OpsStatusFormats, OutputIsReplacedWhole) {
    ops_test::start_known_board(board());
    // The reference for each read of the thread. It holds only as long as two runs on the
    // unchanged board give the same bytes.
    std::string whole = ops_test::run({kTool, "--prometheus"}).output;
    std::atomic<bool> stop{false};
    Seen seen;
    // Writes the file once before the reader starts, so there is a complete one to find from the
    // first pass on.
    ASSERT_EQ(ops_test::run({kTool, "--prometheus", "--output", kProm}).status, 1);
    // std::thread copies its arguments, so the wrappers are needed to share these variables.
    // Nothing before the join may return early, which rules out ASSERT there: destroying a thread
    // that is still joinable ends the whole program.
    std::thread reader(poll_directory, std::cref(whole), std::cref(stop), std::ref(seen));
    ops_test::RunResult r = ops_test::run(
        {kTool, "--prometheus", "--output", kProm, "--watch", "0.1", "--count", "30"});
    stop = true;
    // The vectors in seen have no lock; only after the join may this thread read them.
    reader.join();
    EXPECT_EQ(r.status, 1) << r.output;
    // The 30 rewrites are 0.1 s apart, about three seconds in all. Fewer reads would mean that the
    // thread hardly overlapped with them, and the checks below would prove little.
    EXPECT_GT(seen.reads, 30);
    // front() is evaluated only when the check fails, that is when torn has an element.
    EXPECT_TRUE(seen.torn.empty()) << seen.torn.front();
    // The leading dot and the suffix after ".prom." keep the temporary file out of a *.prom
    // pattern.
    for (const std::string &name : seen.names)
        EXPECT_TRUE(name.rfind(".kel_board.prom.", 0) == 0) << name;
    struct stat st;
    ASSERT_EQ(stat(kProm.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);  // node_exporter runs as another user
    DIR *d = opendir(kDir.c_str());
    std::vector<std::string> left;
    // Skips "." and ".." but keeps longer names that begin with a dot, so a temporary file left
    // behind would show up in the comparison.
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.' || std::string(e->d_name).size() > 2) left.push_back(e->d_name);
    closedir(d);
    EXPECT_EQ(left, std::vector<std::string>{"kel_board.prom"});
}

TEST_F(OpsStatusFormats, UnwritableOutputFailsWithStatus3) {
    ops_test::start_known_board(board());
    ops_test::RunResult r =
        ops_test::run({kTool, "--prometheus", "--output", "/run/nowhere/kel_board.prom"});
    // The known board alone would give 1, so a failed write takes precedence over unreadable
    // attributes.
    EXPECT_EQ(r.status, 3);
    // The message names the path the caller gave, not that of a temporary file.
    EXPECT_EQ(r.output,
              "kel-board-status: cannot write /run/nowhere/kel_board.prom (No such file or "
              "directory)\n");
}

}  // namespace
