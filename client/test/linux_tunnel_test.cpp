// The Linux tunnel against a real TUN device moved into a network namespace that each test
// makes and removes. Stand-ins first on PATH: `resolvectl` records its calls (the machine has
// no systemd-resolved), and `ip` records its calls and fails those matching $VLT_IP_FAIL before
// handing the rest to the real `ip`. Nothing is changed in the host's routing.

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/if_tun.h>
#include <linux/seccomp.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/linux_tunnel.h"
#include "client/os_tunnel.h"
#include "common/logger.h"
#include "common/text_utils.h"

using namespace qv;
using ::testing::Contains;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace {

// Numbers the namespaces of this process. Together with the process id it keeps names apart
// between tests and between test programs running at once.
std::atomic<int> g_counter{0};

const std::vector<std::string> V4_LESS_10 = {"0.0.0.0/5", "8.0.0.0/7", "11.0.0.0/8", "12.0.0.0/6", "16.0.0.0/4",
        "32.0.0.0/3", "64.0.0.0/2", "128.0.0.0/1"};

// Runs a shell command and returns what it prints. The redirection is appended to the text, so in
// a compound line it would cover the last command alone. When popen() fails `status` is not
// written, which is why callers preset it to -1; a command ended by a signal gives -1 as well.
std::string run(const std::string &cmd, int *status = nullptr) {
    std::string out;
    FILE *pipe = popen((cmd + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return out;
    }
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) {
        out.append(buf, n);
    }
    int rc = pclose(pipe);
    if (status != nullptr) {
        *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    }
    return out;
}

// A newline at the end of the text adds no empty last line, and an empty text gives no lines.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

void write_script(const std::string &path, const std::string &text) {
    // The temporary stream is closed at the end of this statement. The script must be complete and
    // no longer open for writing before it is run, or Linux refuses to execute it.
    std::ofstream(path) << text;
    chmod(path.c_str(), 0755);
}

/** The texts behind an `OsTunnelSettings`. */
struct Settings {
    std::vector<const char *> included;
    std::vector<const char *> excluded;
    std::vector<const char *> dns;
    // Comes last and has a default, so a test can give just the three lists in braces.
    int32_t mtu = 1400;

    // The result points into the vectors of this object, so it is valid only while they live
    // unchanged. The values follow the field order of OsTunnelSettings, with the MTU between the
    // excluded routes and the resolver servers.
    OsTunnelSettings get() {
        return {"172.16.219.2", "fd01::2", {included.data(), uint32_t(included.size())},
                {excluded.data(), uint32_t(excluded.size())}, mtu, {dns.data(), uint32_t(dns.size())}};
    }
};

class LinuxTunnelNetnsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // GoogleTest calls TearDown() after a skip or a failed assertion here too, so TearDown()
        // checks what has been set up before undoing it.
        if (geteuid() != 0 || access("/dev/net/tun", R_OK | W_OK) != 0) {
            GTEST_SKIP() << "needs root and /dev/net/tun";
        }
        const char *path = getenv("PATH");
        saved_path = path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
        real_ip = run("command -v ip");
        real_ip = std::string(utils::trim(real_ip));
        ASSERT_FALSE(real_ip.empty());

        int n = g_counter++;
        ns = "vlt-" + std::to_string(getpid()) + "-" + std::to_string(n);
        int status = -1;
        run(real_ip + " netns add " + ns, &status);
        ASSERT_EQ(status, 0);
        // Set after the command has succeeded, so that TearDown() deletes only a namespace made
        // here.
        ns_created = true;

        // mkdtemp() writes the final name over the X's, so this must be an array and not a pointer
        // to a literal.
        char tmpl[] = "/tmp/vlt-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // A call is logged before it may fail, so calls.log holds the failed ones too. The pattern
        // sees the arguments without the leading "ip". For `ip netns exec NS ip ro add ...` the
        // real `ip` looks up the inner `ip` on PATH and meets this script again: the call is
        // logged a second time without the prefix, and that inner form is what a pattern such as
        // "^ro add" matches. The exec at the end passes on the exit status of the real program.
        write_script(dir + "/ip",
                "#!/bin/sh\n"
                "echo \"ip $*\" >> \"$VLT_DIR/calls.log\"\n"
                "if [ -n \"$VLT_IP_FAIL\" ] && printf '%s\\n' \"$*\" | grep -Eq -- \"$VLT_IP_FAIL\"; then\n"
                "  echo 'RTNETLINK answers: injected failure' >&2; exit 2\n"
                "fi\n"
                "exec "
                        + real_ip + " \"$@\"\n");
        write_resolvectl();
        setenv("PATH", (dir + ":" + saved_path).c_str(), 1);
        setenv("VLT_DIR", dir.c_str(), 1);
        // A value inherited from the environment would make calls fail in tests that expect none
        // to.
        unsetenv("VLT_IP_FAIL");

        saved_level = Logger::get_log_level();
        Logger::set_log_level(LOG_LEVEL_DEBUG);
        Logger::set_callback([this](LogLevel, std::string_view text) {
            // The logger may call from another thread. The line is copied because `text` is just a
            // view.
            std::scoped_lock l(mutex);
            log_lines.emplace_back(text);
        });
    }

    void TearDown() override {
        Logger::set_callback(nullptr);
        Logger::set_log_level(saved_level);
        for (int fd : open_fds) {
            close(fd);
        }
        tunnels.clear();
        // Empty when SetUp() was skipped, in which case PATH was never changed.
        if (!saved_path.empty()) {
            setenv("PATH", saved_path.c_str(), 1);
        }
        unsetenv("VLT_DIR");
        unsetenv("VLT_IP_FAIL");
        if (ns_created) {
            run(real_ip + " netns del " + ns);
        }
        if (!dir.empty()) {
            run("rm -rf " + utils::escape_shell_arg(dir));
        }
    }

    // With servers after the device name ($# above 2) `dns` stores them in a file for that device;
    // with the name alone it prints them back, so a caller that checks its setting finds it. While
    // the file "stale" exists the reply lists no servers, as if the setting had not taken effect.
    // `domain` just succeeds, and any other command fails.
    void write_resolvectl() {
        write_script(dir + "/resolvectl",
                "#!/bin/sh\n"
                "echo \"resolvectl $*\" >> \"$VLT_DIR/calls.log\"\n"
                "case \"$1\" in\n"
                "dns)\n"
                "  if [ $# -gt 2 ]; then dev=$2; shift 2; echo \"$*\" > \"$VLT_DIR/dns.$dev\"; exit 0; fi\n"
                "  if [ -e \"$VLT_DIR/stale\" ]; then echo \"Link 7 ($2):\"; exit 0; fi\n"
                "  echo \"Link 7 ($2): $(cat \"$VLT_DIR/dns.$2\" 2>/dev/null)\" ;;\n"
                "domain) exit 0 ;;\n"
                "*) echo 'Unknown command' >&2; exit 1 ;;\n"
                "esac\n");
    }

    /** A new tunnel, inited in the test's namespace (or `netns`). */
    VpnOsTunnel *start(Settings &settings, std::optional<std::string> netns = std::nullopt) {
        // The fixture owns the tunnel, and the returned pointer is valid until `tunnels` is
        // cleared. A second start() may move the unique_ptrs, but not the tunnels behind them.
        tunnels.push_back(VpnOsTunnel::create());
        VpnOsTunnel *t = tunnels.back().get();
        OsTunnelSettings s = settings.get();
        // The result is kept in `last` for the test to check, so a failed init still returns the
        // tunnel. Leaving out `netns` means the namespace of the test, not that of the host.
        last = t->init(&s, netns.has_value() ? netns : std::optional<std::string>(ns));
        return t;
    }

    std::string in_ns(const std::string &cmd) {
        // Uses the real `ip` by its path, so these queries neither show up in calls.log nor fail
        // through VLT_IP_FAIL.
        return run(real_ip + " -n " + ns + " " + cmd);
    }

    /** First word of every line: the routes of `table` in the namespace. */
    std::vector<std::string> routes(const char *family, const std::string &table, const std::string &dev) {
        std::vector<std::string> out;
        for (const std::string &line : lines_of(in_ns(std::string(family) + " route show table " + table))) {
            // The blanks around the name, or the end of the line after it, keep "tun1" from
            // matching "tun10".
            if (line.find(" dev " + dev + " ") != std::string::npos || line.ends_with(" dev " + dev)) {
                out.push_back(line.substr(0, line.find(' ')));
            }
        }
        return out;
    }

    /** The namespace's rules with our priorities, blanks squeezed. */
    std::vector<std::string> rules(const char *family) {
        std::vector<std::string> out;
        for (std::string line : lines_of(in_ns(std::string(family) + " rule show"))) {
            // Takes in both priorities in use, 30800 and 30801; the kernel's own rules at 0, 32766
            // and 32767 are left out.
            if (line.starts_with("3080")) {
                // `ip` prints a tab after the priority. As a blank it is split like the others,
                // and the joined line can be compared with V4_RULES word for word.
                std::replace(line.begin(), line.end(), '\t', ' ');
                auto words = utils::split_by(line, ' ');
                std::string joined;
                for (auto w : words) {
                    joined += (joined.empty() ? "" : " ") + std::string(w);
                }
                out.push_back(joined);
            }
        }
        return out;
    }

    // Lines come back in the order of the calls. The empty default prefix matches each line, and a
    // log that does not exist yet gives an empty list.
    std::vector<std::string> calls(std::string_view prefix = {}) {
        std::ifstream in(dir + "/calls.log");
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) {
            if (line.starts_with(prefix)) {
                out.push_back(line);
            }
        }
        return out;
    }

    // Position of the first line equal to `line`, or -1. Because the log is append-only, a smaller
    // index means an earlier call.
    ptrdiff_t call_index(const std::string &line) {
        auto all = calls();
        auto it = std::find(all.begin(), all.end(), line);
        return it == all.end() ? -1 : it - all.begin();
    }

    std::vector<std::string> logged() {
        std::scoped_lock l(mutex);
        return log_lines;
    }

    // Relies on the exit status: `ip link show` fails for a device that is not there.
    bool link_exists_in_ns(const std::string &dev) {
        int status = -1;
        run(real_ip + " -n " + ns + " link show dev " + dev, &status);
        return status == 0;
    }

    // The device can outlast the close of its descriptor for a moment, so this polls every 20 ms
    // and gives up after 20 s.
    bool wait_link_gone(const std::string &dev) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (link_exists_in_ns(dev)) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    // The kernel tries rules from the lowest priority number up. Packets from source ports 1-1024
    // and 5900-5920 therefore stay on the main table, and the rest reach table 880. The IPv6 rules
    // read the same, so the tests compare both families with this list.
    const std::vector<std::string> V4_RULES{"30800: from all sport 1-1024 lookup main",
            "30800: from all sport 5900-5920 lookup main", "30801: from all lookup 880"};

    std::string saved_path;
    std::string real_ip;
    std::string ns;
    bool ns_created = false;
    std::string dir;
    std::vector<std::unique_ptr<VpnOsTunnel>> tunnels;
    std::vector<int> open_fds;
    // Result of the latest start().
    OsTunnelError last{};
    LogLevel saved_level{};
    // Guards `log_lines`.
    std::mutex mutex;
    std::vector<std::string> log_lines;
};

TEST_F(LinuxTunnelNetnsTest, SetsUpDeviceRoutesRulesAndResolver) {
    // In order: included routes, excluded routes, resolver servers.
    Settings settings{{"0.0.0.0/0", "::/0"}, {"10.0.0.0/8"}, {"192.0.2.53", "2001:db8::53"}};
    VpnOsTunnel *t = start(settings);
    ASSERT_EQ(last.code, 0) << last.text;
    EXPECT_EQ(last.text, nullptr);
    EXPECT_GE(t->get_fd(), 0);
    std::string dev = t->get_name();
    ASSERT_FALSE(dev.empty());

    std::string link = in_ns("-o link show dev " + dev);
    EXPECT_THAT(link, HasSubstr("mtu 1400"));
    // The comma picks the UP flag from the list in angle brackets; neither LOWER_UP nor "state UP"
    // contains it.
    EXPECT_THAT(link, HasSubstr(",UP"));
    std::string addrs = in_ns("-o addr show dev " + dev);
    EXPECT_THAT(addrs, HasSubstr("inet 172.16.219.2/32"));
    EXPECT_THAT(addrs, HasSubstr("inet6 fd01::2/128"));

    EXPECT_THAT(routes("-4", "880", dev), ElementsAreArray(V4_LESS_10));
    // These are the two halves of 2000::/3, which is what ::/0 comes down to here.
    EXPECT_THAT(routes("-6", "880", dev), ElementsAreArray({"2000::/4", "3000::/4"}));
    EXPECT_THAT(routes("-4", "main", dev), IsEmpty());
    EXPECT_THAT(rules("-4"), ElementsAreArray(V4_RULES));
    EXPECT_THAT(rules("-6"), ElementsAreArray(V4_RULES));

    // The servers are set, then read back, and only then is the domain "~." given to the link,
    // which directs lookups of all names to it.
    EXPECT_THAT(calls("resolvectl"),
            ElementsAreArray({"resolvectl dns " + dev + " 192.0.2.53 2001:db8::53", "resolvectl dns " + dev,
                    "resolvectl domain " + dev + " ~."}));
    EXPECT_TRUE(t->is_system_dns_set());
    EXPECT_THAT(logged(), Contains("OS_TUNNEL_LINUX setup_if: Moved tunnel interface " + dev + " to network namespace " + ns));
    EXPECT_THAT(logged(), Contains("OS_TUNNEL_LINUX setup_dns: System DNS servers are successfully set"));

    // The order of the set-up; the source-port probes run on the host.
    std::string netns_ip = "ip netns exec " + ns + " ip ";
    // The move comes first because a device loses its addresses and routes when it changes
    // namespace. The 30801 rule is deleted before table 880 is filled and added again after it, so
    // no lookup is sent to a half-filled table.
    std::vector<ptrdiff_t> order{call_index("ip link set " + dev + " netns " + ns),
            call_index(netns_ip + "addr add 172.16.219.2/32 dev " + dev),
            call_index(netns_ip + "-6 addr add fd01::2/128 dev " + dev),
            call_index(netns_ip + "link set dev " + dev + " mtu 1400 up"), call_index("ip rule show sport 65535"),
            call_index("ip -6 rule show sport 65535"), call_index(netns_ip + "rule del prio 30801 lookup 880"),
            call_index(netns_ip + "ro add 0.0.0.0/5 dev " + dev + " table 880"),
            call_index(netns_ip + "-6 ro add 3000::/4 dev " + dev + " table 880"),
            call_index(netns_ip + "rule add prio 30801 lookup 880"),
            call_index(netns_ip + "-6 rule add prio 30801 lookup 880"),
            call_index("resolvectl dns " + dev + " 192.0.2.53 2001:db8::53")};
    for (size_t i = 0; i < order.size(); ++i) {
        // A call that is missing has index -1 and is reported here by its position in the list,
        // apart from any mistake in the order.
        EXPECT_GE(order[i], 0) << i;
        if (i > 0) {
            EXPECT_GT(order[i], order[i - 1]) << i;
        }
    }
    EXPECT_THAT(calls(), Not(Contains(HasSubstr("netns exec " + ns + " ip rule show sport"))));
    EXPECT_THAT(calls(), Not(Contains(HasSubstr("netns exec " + ns + " ip -6 rule show sport"))));
}

TEST_F(LinuxTunnelNetnsTest, NextStartReplacesRulesAndDeinitRemovesThem) {
    Settings settings{{"0.0.0.0/0", "::/0"}, {}, {}};
    VpnOsTunnel *first = start(settings);
    ASSERT_EQ(last.code, 0) << last.text;
    // Copied now, because `first` dangles once `tunnels` is cleared.
    std::string first_dev = first->get_name();
    // The client program goes without deinit: the process exit closes the descriptor.
    close(first->get_fd());
    tunnels.clear();
    ASSERT_TRUE(wait_link_gone(first_dev));
    // The routes went away with their device. The rules name a table and no device, so they
    // outlive it and are left for the next start.
    EXPECT_THAT(rules("-4"), ElementsAreArray(V4_RULES));

    VpnOsTunnel *second = start(settings);
    ASSERT_EQ(last.code, 0) << last.text;
    // Exactly three rules, not six: the second start removed the leftovers before adding its own.
    EXPECT_THAT(rules("-4"), ElementsAreArray(V4_RULES));
    EXPECT_THAT(rules("-6"), ElementsAreArray(V4_RULES));
    EXPECT_THAT(routes("-4", "880", second->get_name()), ElementsAreArray({"0.0.0.0/1", "128.0.0.0/1"}));
    // No resolver servers: nothing to set, counted as set.
    EXPECT_TRUE(second->is_system_dns_set());
    EXPECT_THAT(calls("resolvectl"), IsEmpty());

    // Taken before deinit(), since the name is needed afterwards to wait for the device to go.
    std::string dev = second->get_name();
    second->deinit();
    EXPECT_FALSE(second->is_system_dns_set());
    EXPECT_THAT(rules("-4"), IsEmpty());
    EXPECT_THAT(rules("-6"), IsEmpty());
    EXPECT_TRUE(wait_link_gone(dev));
}

// One row of the failure table: the `ip` calls that fail and what must be in place after init(),
// before deinit() cleans up. The route lists are compared in the order in which `ip` prints them.
struct FailureCase {
    const char *name;
    /** Extended regular expression of the `ip` arguments that fail. */
    const char *fail;
    std::vector<const char *> included;
    // Expected result of init(): 0 where the set-up copes with the failure, -1 where it gives up.
    int32_t code;
    std::vector<std::string> v4_880;
    std::vector<std::string> v6_880;
    // Filled when source-port rules are not supported: the routes then go to the main table and no
    // rules are added.
    std::vector<std::string> v4_main;
    // 3 is the full set. 2 means that the source-port rules went in and the 30801 rule did not.
    size_t v4_rules;
    size_t v6_rules;
    /** A log line expected, after the logger name. */
    const char *log;
};

class LinuxTunnelFailureTest : public LinuxTunnelNetnsTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(LinuxTunnelFailureTest, FollowsFailureTable) {
    const FailureCase &c = GetParam();
    // Set for start() alone, so that deinit() at the end runs with a working `ip`.
    setenv("VLT_IP_FAIL", c.fail, 1);
    Settings settings{c.included, {}, {"192.0.2.53"}};
    VpnOsTunnel *t = start(settings);
    unsetenv("VLT_IP_FAIL");
    // The text is null on success, hence safe_string_view().
    ASSERT_EQ(last.code, c.code) << utils::safe_string_view(last.text);
    if (c.code != 0) {
        EXPECT_STREQ(last.text, "Unable to setup routes for linuxtun session");
        // The resolver comes after the routes, so it must stay untouched when they fail. In the
        // rows with code 0 the set-up still gets that far.
        EXPECT_THAT(calls("resolvectl"), IsEmpty());
    } else {
        EXPECT_THAT(calls("resolvectl"), Not(IsEmpty()));
    }
    std::string dev = t->get_name();
    EXPECT_THAT(routes("-4", "880", dev), ElementsAreArray(c.v4_880));
    EXPECT_THAT(routes("-6", "880", dev), ElementsAreArray(c.v6_880));
    EXPECT_THAT(routes("-4", "main", dev), ElementsAreArray(c.v4_main));
    EXPECT_EQ(rules("-4").size(), c.v4_rules);
    EXPECT_EQ(rules("-6").size(), c.v6_rules);
    // Null where no particular line is expected.
    if (c.log != nullptr) {
        EXPECT_THAT(logged(), Contains(HasSubstr(c.log)));
    }
    t->deinit();
}

INSTANTIATE_TEST_SUITE_P(Cases, LinuxTunnelFailureTest,
        ::testing::Values(
                FailureCase{"NoSportRules", "^rule show sport", {"0.0.0.0/0", "::/0"}, 0, {}, {},
                        {"0.0.0.0/1", "128.0.0.0/1"}, 0, 0, "check_sport_rule_support: IPv4 sport rule not supported"},
                FailureCase{"NoIpv6Address", "^-6 addr add", {"0.0.0.0/0", "::/0"}, 0, {"0.0.0.0/1", "128.0.0.0/1"},
                        {}, {}, 3, 0, "setup_if: Failed to set IPv6 address: Error at"},
                FailureCase{"RouteAddedAsHalves", "^ro add 10\\.0\\.0\\.0/8 ", {"10.0.0.0/8"}, 0,
                        {"10.0.0.0/9", "10.128.0.0/9"}, {}, {}, 3, 0, nullptr},
                FailureCase{"RouteAndHalfFail", "^ro add 10\\.128\\.", {"10.0.0.0/8", "10.128.0.0/9"}, -1,
                        {"10.0.0.0/8"}, {}, {}, 0, 0, nullptr},
                FailureCase{"HostRouteCannotBeHalved", "^ro add 10\\.1\\.2\\.3/32 ", {"10.1.2.3/32"}, -1, {}, {}, {},
                        0, 0, nullptr},
                FailureCase{"RuleFails", "^-6 rule add prio 30801", {"0.0.0.0/0", "::/0"}, -1,
                        {"0.0.0.0/1", "128.0.0.0/1"}, {"2000::/4", "3000::/4"}, {}, 3, 2, nullptr},
                FailureCase{"NothingIncluded", "^$", {}, 0, {}, {}, {}, 0, 0, nullptr}),
        [](const auto &info) {
            // GoogleTest appends this to the test name, so the names must be unique and made of
            // letters, digits and underscores.
            return std::string(info.param.name);
        });

TEST_F(LinuxTunnelNetnsTest, ResolverNeverShowingServersGivesUpAfterFiveTries) {
    std::ofstream(dir + "/stale") << "";
    Settings settings{{"0.0.0.0/0"}, {}, {"192.0.2.53"}};
    VpnOsTunnel *t = start(settings);
    ASSERT_EQ(last.code, 0) << last.text;
    std::string dev = t->get_name();
    // The blank after the device name selects the calls that set servers; the calls that read them
    // back end with the name.
    auto set_calls = calls("resolvectl dns " + dev + " ");
    EXPECT_EQ(set_calls.size(), 5u);
    // The domain is set only after the servers have been seen on the link, which never happens
    // here.
    EXPECT_THAT(calls("resolvectl domain"), IsEmpty());
    EXPECT_FALSE(t->is_system_dns_set());
    auto lines = logged();
    // Four and not five: the last try ends with the message below instead of announcing another
    // one.
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                      "OS_TUNNEL_LINUX setup_dns: System DNS servers are set but not applied, retrying"),
            4);
    EXPECT_THAT(lines, Contains("OS_TUNNEL_LINUX setup_dns: System DNS servers are not set after 5 tries"));
}

TEST_F(LinuxTunnelNetnsTest, MissingResolvectlOnlyWarns) {
    unlink((dir + "/resolvectl").c_str());
    setenv("PATH", (dir + ":/nonexistent").c_str(), 1);
    Settings settings{{"0.0.0.0/0"}, {}, {"192.0.2.53"}};
    VpnOsTunnel *t = start(settings);
    // Put back before the checks, as they run commands of their own.
    setenv("PATH", (dir + ":" + saved_path).c_str(), 1);
    ASSERT_EQ(last.code, 0) << last.text;
    EXPECT_FALSE(t->is_system_dns_set());
    EXPECT_THAT(logged(), Contains("OS_TUNNEL_LINUX setup_dns: System DNS servers are not set"));
    // A resolver that cannot be set does not undo the routing.
    EXPECT_THAT(rules("-4"), ElementsAreArray(V4_RULES));
}

TEST_F(LinuxTunnelNetnsTest, UnusableNamespaceStaysOneArgument) {
    std::string marker = dir + "/pwned";
    // Pasted between single quotes into a shell command, this name would close the quote, run
    // `touch` and open a new quote. The marker file therefore shows whether the name was split up.
    std::string bad = "nope'; touch " + marker + "; echo '";
    Settings settings{{"0.0.0.0/0"}, {}, {}};
    VpnOsTunnel *t = start(settings, bad);
    EXPECT_EQ(last.code, -1);
    EXPECT_STREQ(last.text, "Unable to setup routes for linuxtun session");
    EXPECT_THAT(logged(), Contains("OS_TUNNEL_LINUX setup_if: Failed to move tunnel interface to network namespace " + bad));
    EXPECT_NE(access(marker.c_str(), F_OK), 0);
    // Nothing was done to the device, which stayed on the host, nor to the host's routes.
    std::string dev = t->get_name();
    // `ip` would print an error for a missing device, and run() returns error text as well. Empty
    // output thus shows both that the device exists on the host and that it has no address.
    EXPECT_EQ(run(real_ip + " -o addr show dev " + dev), "");
    EXPECT_EQ(run(real_ip + " route show table all dev " + dev), "");
    // The set-up ended at the failed move, before the step that adds addresses.
    EXPECT_THAT(calls(), Not(Contains(HasSubstr("addr add"))));
    t->deinit();
}

// Needs neither root nor the fixture, as no device is made before init().
TEST(LinuxTunnelTest, BeforeInit) {
    auto t = VpnOsTunnel::create();
    EXPECT_EQ(t->get_fd(), -1);
    EXPECT_EQ(t->get_name(), "");
    EXPECT_FALSE(t->is_system_dns_set());
}

TEST(LinuxTunnelTest, SettingsCloneIsDeep) {
    const OsTunnelSettings *defaults = VpnOsTunnel::default_settings();
    EXPECT_STREQ(defaults->ipv4_address, "172.16.219.2");
    EXPECT_STREQ(defaults->ipv6_address, "fd01::2");
    EXPECT_EQ(defaults->mtu, 9000);
    ASSERT_EQ(defaults->included_routes.size, 2u);
    EXPECT_STREQ(defaults->included_routes.data[1], "2000::/3");
    EXPECT_EQ(defaults->excluded_routes.size, 5u);
    EXPECT_EQ(defaults->dns_servers.size, 2u);

    std::unique_ptr<OsTunnelSettings, OsTunnelSettingsDeleter> copy{os_tunnel_settings_clone(defaults)};
    ASSERT_NE(copy, nullptr);
    // A different pointer with an equal text: the string itself was copied, so the clone does not
    // depend on its source. The same is checked for the route array below.
    EXPECT_NE(copy->ipv4_address, defaults->ipv4_address);
    EXPECT_STREQ(copy->ipv4_address, defaults->ipv4_address);
    ASSERT_EQ(copy->excluded_routes.size, 5u);
    EXPECT_NE(copy->excluded_routes.data, defaults->excluded_routes.data);
    EXPECT_STREQ(copy->excluded_routes.data[4], "224.0.0.0/3");
    EXPECT_EQ(copy->mtu, 9000);

    // Fields that are not set must survive the copy: a null address stays null and an empty list
    // stays empty.
    OsTunnelSettings sparse{nullptr, "fd01::2", {nullptr, 0}, {nullptr, 0}, 1500, {nullptr, 0}};
    std::unique_ptr<OsTunnelSettings, OsTunnelSettingsDeleter> sparse_copy{os_tunnel_settings_clone(&sparse)};
    EXPECT_EQ(sparse_copy->ipv4_address, nullptr);
    EXPECT_EQ(sparse_copy->included_routes.size, 0u);
    // Both functions accept null: freeing it does nothing, and cloning it gives null.
    os_tunnel_settings_free(nullptr);
    EXPECT_EQ(os_tunnel_settings_clone(nullptr), nullptr);
}

#ifndef TUN_F_USO4
// For kernel headers that do not define the flag; the filter needs its bit value.
#define TUN_F_USO4 0x20
#endif

/**
 * Makes TUNSETOFFLOAD fail with EINVAL, for the calling thread, whenever its flags share a bit
 * with `refused`; every other call goes through. False when the filter cannot be installed.
 */
bool refuse_offloads(unsigned refused) {
#if defined(__x86_64__)
    // The filter compares this first, because system call numbers differ between architectures.
    // The last two numbers of a BPF_JUMP are the instructions to skip when the test holds and when
    // it does not. With 1, 0 a match steps over the "allow" behind it to the next check. The final
    // JSET has 0, 1: a shared bit runs into the EINVAL return, and no shared bit skips to "allow".
    // With `refused` 0x20, flags 0x21 fail and 0x01 pass.
    constexpr uint32_t ARCH = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr uint32_t ARCH = AUDIT_ARCH_AARCH64;
#else
    return false;
#endif
    // The low words of the arguments (little-endian): the request and the flags fit in them.
    sock_filter code[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ARCH, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_ioctl, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, TUNSETOFFLOAD, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
            BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, refused, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    // The length counts instructions, not bytes. The array may be local because the kernel copies
    // the program.
    sock_fprog prog{uint16_t(std::size(code)), code};
    // The order matters: without privileges the kernel accepts a filter only after no_new_privs is
    // set. An installed filter cannot be taken off the thread again, so the caller should use one
    // that ends soon.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

// Checks the steps down from the largest offload set. The filter plays a kernel that refuses
// certain flags, so the steps can be tested on a kernel that supports them all.
TEST(LinuxTunnelOffloadTest, AsksForLessWhereTheKernelRefuses) {
    if (geteuid() != 0 || access("/dev/net/tun", R_OK | W_OK) != 0) {
        GTEST_SKIP() << "needs root and /dev/net/tun";
    }
    struct Case {
        const char *what;
        unsigned refused;
        TcpipTunOffload taken;
    };
    // Without USO4 the next smaller request goes through. Refusing the checksum flag fails each
    // request that contains it, and what remains is the packet header without offloads.
    const Case cases[] = {
            {"nothing refused", 0, TCPIP_TUN_OFFLOAD_USO},
            {"UDP segmentation refused", TUN_F_USO4, TCPIP_TUN_OFFLOAD_TSO},
            {"every offload refused", TUN_F_CSUM, TCPIP_TUN_OFFLOAD_HEADER},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A thread of its own: the filter and the namespace (which goes with the device) stay there.
        std::string failure;
        // No case expects this value, so a thread that never asks for offloads cannot pass by
        // chance.
        TcpipTunOffload taken = TCPIP_TUN_OFFLOAD_NONE;
        // Problems are carried out as text and asserted after join(), because a fatal assertion in
        // here would leave the lambda and not the test.
        std::thread([&] {
            if (unshare(CLONE_NEWNET) != 0) {
                failure = "unshare: " + std::string(strerror(errno));
                return;
            }
            int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
            // The zeroed name lets the kernel choose one.
            ifreq ifr{};
            // IFF_VNET_HDR puts a virtio header before each packet, which is where the offload
            // data travels.
            ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
            if (fd < 0 || ioctl(fd, TUNSETIFF, &ifr) != 0) {
                failure = "TUNSETIFF: " + std::string(strerror(errno));
            } else if (c.refused != 0 && !refuse_offloads(c.refused)) {
                failure = "seccomp: " + std::string(strerror(errno));
            } else {
                taken = linux_tun_set_offloads(fd);
            }
            if (fd >= 0) {
                close(fd);
            }
        }).join();
        ASSERT_EQ(failure, "");
        EXPECT_EQ(taken, c.taken);
    }
}

} // namespace
