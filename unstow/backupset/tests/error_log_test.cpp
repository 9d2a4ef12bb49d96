#include "error_log.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "testsupport.h"
#include "walk_fixture.h"

namespace {

namespace fs = std::filesystem;
using backupset::err_directory;
using backupset::err_file;
using strings = std::vector<std::string>;
using walktest::fatal_stop;

// Gives an expected text the line ends of the log file: "a\n" becomes "a\r\n". A carriage return
// already present is kept, so the text must pass through only once.
std::string with_crlf(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// Builds an entry in the form that answers.questions holds. Kind 1 marks the requests decided by Y
// or N, kind 0 the messages that the tests answer with x.
std::string q(int kind, const std::string& text) {
    return std::to_string(kind) + ":" + text;
}
const std::string request_at_end = q(1, backupset::end_request);
const std::string request_too_many = q(1, backupset::too_many_request);
const std::string logged = q(0, backupset::logged_text);
const std::string failed = q(0, backupset::log_failed_text);

// The log with a heap that refuses the next `refusals` records.
struct refusing_log final : backupset::error_log {
    using error_log::error_log;
    int refusals = 0;
    void hold_record(const std::string& text, int16_t kind) override {
        if (refusals > 0) {
            --refusals;
            throw std::bad_alloc();
        }
        error_log::hold_record(text, kind);
    }
};

class ErrorLog : public ::testing::Test {
  protected:
    ErrorLog() { sink.host = log_file.string(); }

    // The text of the fatal stop that f raises, or "" when none.
    template <typename F>
    std::string fatal_text(F&& f) {
        try {
            f();
        } catch (const fatal_stop& e) {
            return e.text();
        }
        return {};
    }

    testsupport::temp_dir tmp;
    fs::path log_file = tmp / "UNSTOW.LOG";
    walktest::path_sink sink;
    walktest::asked answers;
    refusing_log log{sink, answers};
};

TEST_F(ErrorLog, ARunWithoutFailuresAsksNothingAndLeavesAUntouched) {
    log.dump_error_log(0);
    log.dump_error_log(1);
    EXPECT_TRUE(answers.questions.empty());
    EXPECT_FALSE(fs::exists(log_file));
}

TEST_F(ErrorLog, TheLogHoldsTheExplanationAndOneHeadingPerRecordWithCrLf) {
    log.record_error("C:\\DATA\\A.DOC", err_file);
    log.record_error("C:\\DOS", err_directory);
    answers.answers = "Yx";
    log.dump_error_log(0);
    EXPECT_EQ(answers.questions, (strings{request_at_end, logged}));
    EXPECT_EQ(testsupport::read_file(log_file),
              with_crlf(std::string(backupset::log_explanation) +
                        "The following file is not properly restored.\nC:\\DATA\\A.DOC\n"
                        "Contents in the following sub-directory are lost.\nC:\\DOS\n"));
    EXPECT_EQ(log.records(), 0u);
    // The list is empty after the writing: the end of the run asks nothing more.
    log.dump_error_log(0);
    EXPECT_EQ(answers.questions.size(), 2u);
}

// Texts of 50 characters count 61 bytes each: 537 records stay below 32768,
// the 538th passes it, so the 539th is written only after the 538 before it.
TEST_F(ErrorLog, The539thRecordOf50CharactersWritesTheLogFirst) {
    auto text = [](int i) {
        std::string t = "C:\\DIR\\FILE" + std::to_string(i);
        t.resize(50, 'x');
        return t;
    };
    for (int i = 1; i <= 538; ++i) log.record_error(text(i), err_file);
    EXPECT_TRUE(answers.questions.empty());
    EXPECT_EQ(log.byte_count(), 538u * 61u);
    answers.answers = "YxYx";
    log.record_error(text(539), err_file);
    EXPECT_EQ(answers.questions, (strings{request_too_many, logged}));
    EXPECT_EQ(log.records(), 1u);
    EXPECT_EQ(log.byte_count(), 61u);
    const std::string first = testsupport::read_file(log_file);
    EXPECT_NE(first.find(text(538) + "\r\n"), std::string::npos);
    EXPECT_EQ(first.find(text(539)), std::string::npos);

    // A second writing adds to the first.
    log.dump_error_log(0);
    EXPECT_EQ(testsupport::read_file(log_file),
              first + with_crlf(std::string(backupset::file_heading) + text(539) + "\n"));
}

// However many writings the records take, the log ends with every one of
// them in order, and the explanation once.
TEST_F(ErrorLog, EveryRecordOfTheRunIsInTheFinalLog) {
    constexpr int damaged = 53617;
    answers.answers.clear();
    for (int i = 0; i < 200; ++i) answers.answers += "Yx";
    for (int i = 0; i < damaged; ++i)
        log.record_error("C:\\DATA\\FILE" + std::to_string(i) + ".BIN", err_file);
    log.dump_error_log(0);
    const std::string text = testsupport::read_file(log_file);
    EXPECT_EQ(text.rfind(with_crlf(backupset::log_explanation), 0), 0u);
    EXPECT_EQ(text.find("Too type", 1), std::string::npos) << "the explanation once";
    size_t records = 0, at = 0;
    const std::string heading = with_crlf(backupset::file_heading);
    for (size_t next = 0; (at = text.find(heading, at)) != std::string::npos;
         at += heading.size()) {
        const std::string path = "C:\\DATA\\FILE" + std::to_string(next++) + ".BIN\r\n";
        EXPECT_EQ(text.compare(at + heading.size(), path.size(), path), 0) << records;
        ++records;
    }
    EXPECT_EQ(records, static_cast<size_t>(damaged));
    EXPECT_GT(log.writing_reports().size(), 40u);
}

// A writing that fails half-way leaves the log as it was: the next one
// writes its records once. Without anybody to ask, its records are let go.
TEST_F(ErrorLog, AFailedWritingLeavesTheLogAsItWas) {
    log.record_error("C:\\ONE", err_file);
    answers.answers = "Yx";
    log.dump_error_log(0);
    const std::string first = testsupport::read_file(log_file);

    // The file may not grow past 100 bytes more (root too): the writing fails inside.
    for (int i = 0; i < 20; ++i) log.record_error("C:\\TWO" + std::to_string(i), err_file);
    struct sigaction ignore {
    }, before{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &before);
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    small.rlim_cur = first.size() + 100;
    setrlimit(RLIMIT_FSIZE, &small);
    answers = walktest::asked{};
    answers.answers = "YxYx";
    log.set_unattended(true);
    log.dump_error_log(0);
    setrlimit(RLIMIT_FSIZE, &old);
    sigaction(SIGXFSZ, &before, nullptr);
    EXPECT_EQ(answers.questions, (strings{request_at_end, failed}));
    EXPECT_EQ(log.records(), 0u);
    EXPECT_EQ(testsupport::read_file(log_file), first);
    EXPECT_EQ(log.failed_writings(), 1);
    EXPECT_EQ(log.writing_reports().back(),
              "error log not written to " + log_file.string() + ": File too large");
}

// A stop that nobody may answer writes the records and its note at once.
TEST_F(ErrorLog, AStopWritesTheRecordsAndItsNoteWithoutAQuestion) {
    log.record_error("C:\\HALF.BIN", err_file);
    log.record_without_question("C:\\OPEN.BIN", err_file);
    log.write_without_question("Restore failed.\n\nThe terminal was closed.\n");
    EXPECT_TRUE(answers.questions.empty());
    EXPECT_EQ(testsupport::read_file(log_file),
              with_crlf(std::string(backupset::log_explanation) + backupset::file_heading +
                        "C:\\HALF.BIN\n" + backupset::file_heading +
                        "C:\\OPEN.BIN\nRestore failed.\n\nThe terminal was closed.\n"));
    EXPECT_EQ(log.records(), 0u);
}

TEST_F(ErrorLog, DecliningAWritingIsAFatalStopAndWritesNothing) {
    for (int too_many : {0, 1}) {
        SCOPED_TRACE(too_many);
        answers = walktest::asked{};
        answers.answers = "n";
        log.record_error("C:\\X.TXT", err_file);
        EXPECT_EQ(fatal_text([&] { log.dump_error_log(too_many); }), "User decline to dump errors");
        EXPECT_EQ(answers.questions, (strings{too_many ? request_too_many : request_at_end}));
        EXPECT_FALSE(fs::exists(log_file));
        EXPECT_GE(log.records(), 1u);
    }
}

// A drive A: that takes no file, a log that cannot be created, and a log whose
// bytes are refused when the file is closed: each is a failed writing, told
// to the user before the request is shown again.
TEST_F(ErrorLog, AFailedWritingIsToldAndTheRequestComesAgain) {
    fs::create_symlink("/dev/full", tmp / "full.log");
    ASSERT_EQ(::mkfifo((tmp / "fifo.log").c_str(), 0600), 0);
    struct {
        const char* name;
        std::string host;  // "" leaves A: unmapped
    } cases[] = {
        {"A: holds no files", ""},
        {"the folder is missing", (tmp / "missing" / "UNSTOW.LOG").string()},
        {"a device", (tmp / "full.log").string()},
        {"a FIFO that nobody reads", (tmp / "fifo.log").string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sink.host = c.host;
        answers = walktest::asked{};
        answers.answers = "YxYxN";
        log.record_error("C:\\DOS", err_directory);
        EXPECT_EQ(fatal_text([&] { log.dump_error_log(0); }), "User decline to dump errors");
        EXPECT_EQ(answers.questions,
                  (strings{request_at_end, failed, request_at_end, failed, request_at_end}));
    }

    // Another floppy: the writing succeeds on the next request.
    sink.host = log_file.string();
    answers = walktest::asked{};
    answers.answers = "Yx";
    log.dump_error_log(0);
    EXPECT_EQ(answers.questions, (strings{request_at_end, logged}));
    EXPECT_EQ(log.records(), 0u);
}

// Every writing leaves one line naming the host file, or why it could not be
// written.
TEST_F(ErrorLog, EachWritingIsReportedWithItsHostFileOrTheReason) {
    fs::create_symlink("/dev/full", tmp / "full.log");
    ASSERT_EQ(::mkfifo((tmp / "fifo.log").c_str(), 0600), 0);
    fs::create_directory(tmp / "UNSTOW.DIR");
    sink.why_not =
        "drive A: is not a directory. Drive A: is the file /f.img (UNSTOW_DRIVE_A), a "
        "fixed disk.";
    struct {
        const char* name;
        std::string host;  // "" leaves A: unmapped
        std::string report;
    } cases[] = {
        {"written", log_file.string(), "error log written to " + log_file.string()},
        {"written again", log_file.string(), "error log written to " + log_file.string()},
        {"A: is no directory", "",
         "error log A:\\UNSTOW.LOG not written: drive A: is not a directory. Drive A: is the "
         "file /f.img (UNSTOW_DRIVE_A), a fixed disk."},
        {"missing folder", (tmp / "missing" / "UNSTOW.LOG").string(),
         "error log not written to " + (tmp / "missing" / "UNSTOW.LOG").string() +
             ": No such file or directory"},
        {"a directory in the way", (tmp / "UNSTOW.DIR").string(),
         "error log not written to " + (tmp / "UNSTOW.DIR").string() + ": Is a directory"},
        {"a device", (tmp / "full.log").string(),
         "error log not written to " + (tmp / "full.log").string() + ": it is not a regular file"},
        {"a FIFO", (tmp / "fifo.log").string(),
         "error log not written to " + (tmp / "fifo.log").string() + ": it is not a regular file"},
    };
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sink.host = c.host;
        answers = walktest::asked{};
        answers.answers = "YxN";
        log.record_error("C:\\DOS", err_directory);
        fatal_text([&] { log.dump_error_log(0); });
        expected.push_back(c.report);
        EXPECT_EQ(log.writing_reports(), expected);
    }
}

TEST_F(ErrorLog, MemoryThatRunsOutWritesTheRecordsHeldOrStopsWhenThereAreNone) {
    log.refusals = 1;
    EXPECT_EQ(fatal_text([&] { log.record_error("C:\\A", err_file); }), backupset::no_memory_text);
    EXPECT_EQ(log.records(), 0u);

    log.record_error("C:\\A", err_file);
    log.refusals = 1;  // held: the records are written, then the new one is added
    answers.answers = "Yx";
    log.record_error("C:\\B", err_directory);
    EXPECT_EQ(answers.questions, (strings{request_too_many, logged}));
    EXPECT_EQ(log.held(), (std::vector<std::pair<std::string, int16_t>>{{"C:\\B", err_directory}}));
    EXPECT_NE(testsupport::read_file(log_file).find("C:\\A\r\n"), std::string::npos);
}

}  // namespace
