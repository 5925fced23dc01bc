// The settings file of the real `tarnwick`: what it sets, what the command line overrides, and
// lines it does not understand, which stop every command before it writes anything.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "maildir_fixture.h"
#include "program_runner.h"

namespace fs = std::filesystem;

namespace {

class settings_test : public testing::Test {
protected:
    // HOME is the tree's base, so the default file is here.
    std::string default_file() const { return tree.base() + "/.config/tarnwick/config"; }
    void write_settings(const std::string& text, const std::string& path = "") const {
        std::string file = path.empty() ? default_file() : path;
        fs::create_directories(fs::path(file).parent_path());
        write_text_file(file, text);
    }
    outcome tarnwick(const std::vector<std::string>& args, const std::vector<std::string>& environment = {}) {
        return run(tree.base(), args, "", environment);
    }
    void configure(const std::string& data) {
        outcome set = tarnwick({"config", "set", "EnableProtection", "true", "--data-dir", data});
        ASSERT_EQ(set.code, 0) << set.err;
    }
    void add_stranger(const std::string& name) const {
        tree.add("", "new", name,
                 mail_text({"From: ann@example.org", "To: me@home.example", "Message-ID: <" + name + "@x>"}));
    }
    // Every file below the base with its content, leaving out the program's output files.
    std::vector<std::string> everything() const {
        std::vector<std::string> files;
        for (const auto& entry : fs::recursive_directory_iterator(tree.base())) {
            std::string relative = fs::relative(entry.path(), tree.base()).string();
            if (relative.rfind("call", 0) == 0) continue;
            files.push_back(entry.is_regular_file() ? relative + "=" + read_text_file(entry.path().string())
                                                    : relative + "/");
        }
        std::sort(files.begin(), files.end());
        return files;
    }

    maildir_tree tree;
};

}  // namespace

TEST_F(settings_test, the_file_gives_the_options_and_the_command_line_overrides_it) {
    const std::string base = tree.base();
    configure(base + "/data");
    write_settings("\xEF\xBB\xBF# where the mail is\n\n   maildir   =   ~/Maildir   \r\n\tdata-dir=" + base +
                   "/data\n");
    add_stranger("100.a.test");
    outcome ran = tarnwick({"run"});
    ASSERT_EQ(ran.code, 0) << ran.err;
    EXPECT_NE(ran.out.find("1 message handled in " + tree.root()), std::string::npos) << ran.out;
    EXPECT_EQ(tree.files_in("Pending", "cur").size(), 1u);
    EXPECT_TRUE(file_exists(base + "/data/OstrelAntiSpam/pending.lst"));

    // The command line wins, value by value: another data folder, the file's Maildir.
    add_stranger("200.b.test");
    start_filter_record(base + "/other");
    outcome overridden = tarnwick({"run", "--data-dir", base + "/other"});
    ASSERT_EQ(overridden.code, 0) << overridden.err;
    EXPECT_TRUE(file_exists(base + "/other/OstrelAntiSpam/dlog.log"));
    EXPECT_NE(overridden.out.find("1 message handled in " + tree.root()), std::string::npos) << overridden.out;

    // --config names another file, and $XDG_CONFIG_HOME moves the default one.
    write_settings("data-dir = " + base + "/third\n", base + "/elsewhere.conf");
    EXPECT_EQ(tarnwick({"config", "show", "--config", base + "/elsewhere.conf"}).code, 0);
    EXPECT_TRUE(file_exists(base + "/third/OstrelAntiSpam"));
    write_settings("data-dir = " + base + "/fourth\n", base + "/xdg/tarnwick/config");
    EXPECT_EQ(tarnwick({"list", "show"}, {"XDG_CONFIG_HOME=" + base + "/xdg"}).code, 0);
    EXPECT_TRUE(file_exists(base + "/fourth/OstrelAntiSpam"));

    // No file at all is no settings: the Maildir is ~/Maildir, here the tree's.
    fs::remove(default_file());
    outcome none = tarnwick({"run"});
    EXPECT_EQ(none.code, 0) << none.err;
}

TEST_F(settings_test, list_edits_reach_the_maildir_of_the_file_and_show_ignores_it) {
    const std::string data = tree.base() + "/data";
    configure(data);
    write_settings("maildir = " + tree.root() + "\ncontacts = " + tree.base() + "/friends.txt\ndata-dir = " + data +
                   "\n");
    write_text_file(tree.base() + "/friends.txt", "bob@example.net\n");
    tree.add("Pending", "cur", "100.a.test:2,S", mail_text({"From: dan@example.org", "To: me@home.example"}), 100);
    ASSERT_EQ(tarnwick({"list", "add", "pending", "dan@example.org"}).code, 0);
    outcome released = tarnwick({"list", "add", "authorized", "dan@example.org"});
    ASSERT_EQ(released.code, 0) << released.err;
    EXPECT_NE(released.out.find("released to the inbox: 1"), std::string::npos) << released.out;
    outcome shown = tarnwick({"list", "show", "authorized"});
    ASSERT_EQ(shown.code, 0) << shown.err;
    EXPECT_EQ(shown.out, "bob@example.net\ndan@example.org\n");
}

TEST_F(settings_test, config_show_tells_where_each_host_setting_came_from) {
    const std::string base = tree.base();
    write_settings("# mine\nmaildir = ~/Maildir\nmodule = /nowhere/libTarnwick.so\n");
    const std::string module = fs::path(TARNWICK_PROGRAM).parent_path().string() + "/libTarnwick.so";
    outcome shown = tarnwick({"config", "show", "--module", module, "--data-dir", base + "/data"});
    ASSERT_EQ(shown.code, 0) << shown.err;
    for (const std::string& line : std::vector<std::string>{
             "host settings (settings file: ~/.config/tarnwick/config):\n",
             "  maildir = " + tree.root() + "  (~/.config/tarnwick/config:2)\n",
             "  module = " + module + "  (command line)\n", "  data-dir = " + base + "/data  (command line)\n",
             "  sendmail is not set (default: none: challenges are stored"})
        EXPECT_NE(shown.out.find(line), std::string::npos) << "missing \"" << line << "\" in\n" << shown.out;
    fs::remove(default_file());
    outcome without = tarnwick({"config", "show", "--data-dir", base + "/data"});
    EXPECT_NE(without.out.find("(settings file: ~/.config/tarnwick/config, not there)"), std::string::npos)
        << without.out;
}

TEST_F(settings_test, a_line_not_understood_stops_every_command_before_it_writes) {
    const std::string base = tree.base();
    configure(base + "/data");
    add_stranger("100.a.test");
    struct row {
        const char* text;
        const char* says;    // after "tarnwick: ~/.config/tarnwick/config:"
        bool by_all = true;  // else only by the commands that use the setting
    };
    const row rows[] = {
        {"maildir = ~/Maildir\n# fine\n\ncolour = red\n", "4: unknown setting \"colour\""},
        {"--maildir = ~/Maildir\n", "1: unknown setting \"--maildir\""},
        {"maildir ~/Maildir\n", "1: not \"name = value\""},
        {"maildir = ~/Maildir\nmaildir = ~/Other\n", "2: \"maildir\" is set twice (first on line 1)"},
        {"wait = true\n", "1: \"wait\" is a switch of the command line, not a setting"},
        {"sendmail =\n", "1: \"sendmail\" needs a value"},
        {"= ~/Maildir\n", "1: a value without a name"},
        {"config = ~/other\n", "1: the settings file cannot name another"},
        {"password = hunter2\n", "1: a password is never given here; set password-command"},
        {"sendmail = cat\x01\n", "1: a control character"},
        {"data-dir = ~/.config/tarnwick/config\n", "1: data-dir /"},
        {"maildir = ~/missing\n", "1: maildir /", false},
    };
    // The data folder that the commands would use, filled by configure().
    const std::vector<std::string> environment = {"XDG_DATA_HOME=" + base + "/data"};
    for (const row& r : rows) {
        write_settings(r.text);
        std::vector<std::string> before = everything();
        // With --maildir, run gets as far as the data folder; without, to the file's Maildir.
        std::vector<std::vector<std::string>> commands = {{"run"}, {"list", "add", "authorized", "ann@example.org"}};
        if (r.by_all) commands = {{"run", "--maildir", tree.root()}, commands[1], {"config", "show"}};
        for (const std::vector<std::string>& args : commands) {
            outcome refused = tarnwick(args, environment);
            EXPECT_EQ(refused.code, 2) << r.text << args[0] << "\n" << refused.err;
            EXPECT_EQ(refused.err.find(std::string("tarnwick: ~/.config/tarnwick/config:") + r.says), 0u)
                << r.says << "\n"
                << refused.err;
        }
        EXPECT_EQ(everything(), before) << r.text;
    }

    // A file that cannot be read is an error too; one that is not there, only when named.
    fs::remove(default_file());
    fs::create_directory(default_file());
    outcome folder = tarnwick({"config", "show"}, environment);
    EXPECT_EQ(folder.code, 2);
    EXPECT_NE(folder.err.find("cannot read the settings file ~/.config/tarnwick/config: Is a directory"),
              std::string::npos)
        << folder.err;
    outcome missing = tarnwick({"config", "show", "--config", base + "/missing.conf"}, environment);
    EXPECT_EQ(missing.code, 2);
    EXPECT_NE(missing.err.find("the settings file ~/missing.conf does not exist"), std::string::npos) << missing.err;
    if (::geteuid() != 0) {  // mode 000 stops only others
        write_text_file(base + "/closed.conf", "maildir = ~/Maildir\n");
        fs::permissions(base + "/closed.conf", fs::perms::none);
        outcome closed = tarnwick({"run", "--config", base + "/closed.conf"}, environment);
        EXPECT_EQ(closed.code, 2);
        EXPECT_NE(closed.err.find("closed.conf: Permission denied"), std::string::npos) << closed.err;
    }
}

// Every file the user names is refused at once when it is no regular file: a FIFO nobody writes
// to held `deliver` for ever.
TEST_F(settings_test, files_named_that_are_no_regular_files_are_refused_at_once) {
    const std::string base = tree.base();
    const std::string fifo = base + "/fifo", device = base + "/device", folder = base + "/folder";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink("/dev/null", device);
    fs::create_directories(folder + "/inner.vcf");
    fs::create_directories(base + "/cards");
    const std::string card = base + "/cards/fifo.vcf";
    ASSERT_EQ(::mkfifo(card.c_str(), 0600), 0);
    struct row {
        std::vector<std::string> args;
        std::string says;
        int code = 2;  // deliver gives 75, so that the mail system keeps the message
    };
    const std::string maildir = tree.root();
    const row rows[] = {
        {{"deliver", "--config", fifo}, "cannot read the settings file ~/fifo: not a regular file", 75},
        {{"config", "show", "--config", device}, "cannot read the settings file ~/device: not a regular file"},
        {{"run", "--config", folder}, "cannot read the settings file ~/folder: Is a directory"},
        {{"list", "add", "authorized", "a@b.example", "--maildir", maildir, "--contacts", fifo},
         "--contacts: " + fifo + ": not a regular file"},
        {{"list", "add", "authorized", "a@b.example", "--maildir", maildir, "--contacts", device},
         "--contacts: " + device + ": not a regular file"},
        {{"list", "add", "authorized", "a@b.example", "--maildir", maildir, "--contacts", base + "/cards"},
         "--contacts: " + base + "/cards/fifo.vcf: not a regular file"},
        {{"list", "add", "authorized", "a@b.example", "--maildir", maildir, "--contacts", folder},
         "--contacts: " + folder + "/inner.vcf: Is a directory"},
        {{"config", "show", "--module", fifo}, "--module " + fifo + " is not a regular file"},
        {{"run", "--imap", "imaps://ann@mail.example.org", "--password-command", "true", "--tls-ca", fifo},
         "--tls-ca: cannot read the certificate file " + fifo + ": not a regular file"},
        {{"config", "show", "--module", device}, "--module " + device + " is not a regular file"},
    };
    for (const row& r : rows) {
        running_program started = start(base, r.args);
        auto finished = [&] {
            std::string state = read_text_file("/proc/" + std::to_string(started.pid) + "/stat");
            return state.find(") Z") != std::string::npos;
        };
        EXPECT_TRUE(eventually(finished)) << r.args[0] << " waited on " << r.says;
        // Whatever waits on a FIFO is set free, so that a failure does not hang the test.
        while (!finished()) {
            for (const std::string& path : {fifo, card}) ::close(::open(path.c_str(), O_WRONLY | O_NONBLOCK));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        outcome refused = started.wait();
        EXPECT_EQ(refused.code, r.code) << r.says << "\n" << refused.err;
        EXPECT_NE(refused.err.find(r.says), std::string::npos) << r.says << "\n" << refused.err;
    }
}

// An account on a server is checked whole before anything is written, and a password is never
// taken from the command line.
TEST_F(settings_test, a_wrong_account_on_a_server_stops_the_command_before_it_writes) {
    const std::string account = "imaps://ann@mail.example.org", secret = "--password-command=pass show mail";
    struct row {
        std::string settings;  // the settings file
        std::vector<std::string> args;
        std::string says;  // after "tarnwick: "
    } rows[] = {
        {"", {"run", "--imap", account, secret, "--maildir", tree.root()}, "--imap and --maildir exclude each other"},
        {"imap = " + account + "\nmaildir = ~/Maildir\n",
         {"watch", secret},
         "~/.config/tarnwick/config:1: imap and ~/.config/tarnwick/config:2: maildir exclude each other"},
        {"",
         {"run", "--imap", account, secret, "--smtp", "smtps://x.example", "--sendmail", "cat"},
         "--smtp and --sendmail exclude each other"},
        {"", {"run", "--imap", "imaps://mail.example.org", secret}, "--imap: the IMAP server's URL needs a user name"},
        {"", {"run", "--imap", "imaps://ann:hunter2@mail.example.org", secret}, "--imap: the server's URL holds a"},
        {"smtp = smtp://x.example/path\n",
         {"run", "--imap", account, secret},
         "~/.config/tarnwick/config:1: smtp: the server's URL has a"},
        {"", {"expire", "--imap", account}, "--imap needs --password-command CMD"},
        {"",
         {"run", "--imap", account, secret, "--tls-ca", tree.base() + "/missing.pem"},
         "--tls-ca: cannot read the certificate file " + tree.base() + "/missing.pem: No such file"},
        {"", {"run", "--smtp", "smtps://x.example"}, "--smtp needs --imap"},
        {"", {"run", "--imap", account, "--password=hunter2"}, "--password: a password is never given here"},
    };
    for (const row& r : rows) {
        write_settings(r.settings);
        std::vector<std::string> before = everything();
        outcome refused = tarnwick(r.args);
        EXPECT_EQ(refused.code, 2) << r.says << "\n" << refused.err;
        EXPECT_EQ(refused.err.find("tarnwick: " + r.says), 0u) << r.says << "\n" << refused.err;
        EXPECT_EQ(refused.err.find("hunter2"), std::string::npos) << refused.err;
        EXPECT_EQ(everything(), before) << r.says;
    }
}
