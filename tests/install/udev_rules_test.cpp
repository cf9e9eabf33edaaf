// The udev rules that give the user at the desk access to the instrument:
// every line is a rule udev accepts (checked here line by line, and by
// `udevadm verify` where the installed udev has it), and the rules grant
// access to the command link and to the USB3 bridges early enough for
// logind to apply it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

// One `KEY{attribute}OP"value"` of a rule.
struct assignment {
    // The key name exactly as written, e.g. "ATTR" in `ATTR{idVendor}=="1fc9"`.
    std::string key;
    std::string attribute;  // "" when the key takes none
    // One of "==", "!=", "+=", "-=", ":=" or "=".
    std::string op;
    std::string value;
};

using rule = std::vector<assignment>;

// What the key table records for each udev key, used by parse_line to refuse a wrong operator or a
// wrong use of {attribute}.
struct key_kind {
    bool matches;   // takes == and !=
    bool assigns;   // takes =, += , -=, :=
    int attribute;  // 0: none, 1: optional, 2: required
};

// The keys of udev's rule syntax (udev(7)) and what each takes.
const std::map<std::string, key_kind>& keys() {
    // Built once on the first call and then shared by reference by every lookup.
    static const std::map<std::string, key_kind> k{
        {"ACTION", {true, false, 0}},  {"DEVPATH", {true, false, 0}},   {"KERNEL", {true, false, 0}},
        {"KERNELS", {true, false, 0}}, {"SUBSYSTEM", {true, false, 0}}, {"SUBSYSTEMS", {true, false, 0}},
        {"DRIVER", {true, false, 0}},  {"DRIVERS", {true, false, 0}},   {"ATTRS", {true, false, 2}},
        {"TAGS", {true, false, 0}},    {"CONST", {true, false, 2}},     {"TEST", {true, false, 1}},
        {"PROGRAM", {true, false, 0}}, {"RESULT", {true, false, 0}},    {"NAME", {true, true, 0}},
        {"SYMLINK", {true, true, 0}},  {"ATTR", {true, true, 2}},       {"SYSCTL", {true, true, 2}},
        {"ENV", {true, true, 2}},      {"TAG", {true, true, 0}},        {"OWNER", {false, true, 0}},
        {"GROUP", {false, true, 0}},   {"MODE", {false, true, 0}},      {"SECLABEL", {false, true, 2}},
        {"RUN", {false, true, 1}},     {"IMPORT", {false, true, 2}},    {"OPTIONS", {false, true, 0}},
        {"LABEL", {false, true, 0}},   {"GOTO", {false, true, 0}},
    };
    return k;
}

// Keys are read with this, so scanning stops at '{', at an operator or at a blank.
bool is_upper_key_char(char c) { return (c >= 'A' && c <= 'Z') || c == '_'; }

// Parses one line of a rules file: nullopt for a blank line or a comment, a
// rule otherwise; `error` says what is wrong with a line udev would refuse.
std::optional<rule> parse_line(const std::string& line, std::string& error) {
    // Cleared first, so that a blank or comment line returns nullopt with an empty error; callers
    // tell a refusal from a blank line only by `error`.
    error.clear();
    std::size_t i = line.find_first_not_of(" \t");
    // npos here means the line is empty or only blanks.
    if (i == std::string::npos || line[i] == '#') return std::nullopt;
    // Safe to call back(): a non-blank character was found, so the line is not empty. A trailing
    // backslash is refused rather than joined with the next line.
    if (line.back() == '\\') {
        error = "continued lines are not used here";
        return std::nullopt;
    }
    rule r;
    // One assignment per pass; the loop ends only by returning.
    for (;;) {
        assignment a;
        const std::size_t key_start = i;
        while (i < line.size() && is_upper_key_char(line[i])) ++i;
        a.key = line.substr(key_start, i - key_start);
        const auto kind = keys().find(a.key);
        if (kind == keys().end()) {
            error = "unknown key \"" + a.key + "\" at column " + std::to_string(key_start + 1);
            return std::nullopt;
        }
        if (i < line.size() && line[i] == '{') {
            const std::size_t close = line.find('}', i);
            // close == i + 1 is the empty "{}"; for "ATTR{idVendor}" the text between the braces
            // becomes the attribute.
            if (close == std::string::npos || close == i + 1) {
                error = a.key + ": an empty or unclosed {attribute}";
                return std::nullopt;
            }
            a.attribute = line.substr(i + 1, close - i - 1);
            i = close + 1;
        }
        // Keys marked 1 (TEST, RUN) pass both checks, with or without an attribute.
        if (kind->second.attribute == 0 && !a.attribute.empty()) {
            error = a.key + " takes no {attribute}";
            return std::nullopt;
        }
        if (kind->second.attribute == 2 && a.attribute.empty()) {
            error = a.key + " needs an {attribute}";
            return std::nullopt;
        }
        // Blanks before the operator are allowed; npos is caught by the guard in the operator
        // loop.
        i = line.find_first_not_of(" \t", i);
        // Two-character operators are tried before "=", so "==" is never read as "=" followed by a
        // stray "=".
        for (const char* op : {"==", "!=", "+=", "-=", ":=", "="})
            if (i != std::string::npos && line.compare(i, std::char_traits<char>::length(op), op) == 0) {
                a.op = op;
                break;
            }
        if (a.op.empty()) {
            error = a.key + ": no operator";
            return std::nullopt;
        }
        const bool match = a.op == "==" || a.op == "!=";
        // LABEL and GOTO count as assigning keys but accept only a plain "=", so "+=" on GOTO is
        // refused here.
        if ((match && !kind->second.matches) || (!match && !kind->second.assigns) ||
            ((a.key == "LABEL" || a.key == "GOTO") && a.op != "=")) {
            error = a.key + " does not take " + a.op;
            return std::nullopt;
        }
        // Skips the operator and any blanks after it; the value must begin with a double quote.
        i = line.find_first_not_of(" \t", i + a.op.size());
        if (i == std::string::npos || line[i] != '"') {
            error = a.key + ": the value is not in double quotes";
            return std::nullopt;
        }
        // No escapes are handled: the value ends at the next double quote.
        const std::size_t end = line.find('"', i + 1);
        if (end == std::string::npos) {
            error = a.key + ": the value's quote is not closed";
            return std::nullopt;
        }
        a.value = line.substr(i + 1, end - i - 1);
        r.push_back(a);
        // After the closing quote only blanks, the end of the line or a comma may follow.
        i = line.find_first_not_of(" \t", end + 1);
        if (i == std::string::npos) return r;
        if (line[i] != ',') {
            error = "no comma after " + a.key + " at column " + std::to_string(i + 1);
            return std::nullopt;
        }
        // A comma must be followed by another assignment, so "a,"-style lines are refused.
        i = line.find_first_not_of(" \t", i + 1);
        if (i == std::string::npos) {
            error = "a comma ends the line";
            return std::nullopt;
        }
    }
}

// What udev would not do as the author meant in `rules`: values it would
// never match or apply, and jumps to labels that do not follow.
std::string check_values(const std::vector<rule>& rules) {
    // Labels defined in the rules already walked, i.e. those later in the file.
    std::set<std::string> labels_ahead;
    // Walking the rules backwards lets a GOTO be checked against the labels after it in one pass;
    // a GOTO to an earlier label is reported.
    for (auto r = rules.rbegin(); r != rules.rend(); ++r) {
        for (const auto& a : *r) {
            if (a.key == "LABEL") labels_ahead.insert(a.value);
            if (a.key == "GOTO" && !labels_ahead.count(a.value))
                return "GOTO \"" + a.value + "\" has no LABEL after it";
            // sysfs shows the ids as four lower-case hex digits: "1FC9" never matches.
            if ((a.key == "ATTR" || a.key == "ATTRS") && (a.attribute == "idVendor" || a.attribute == "idProduct") &&
                (a.value.size() != 4 || a.value.find_first_not_of("0123456789abcdef") != std::string::npos))
                return a.attribute + " \"" + a.value + "\" is not four lower-case hex digits";
            // One to four octal digits: "0660" passes, "rw" and "06600" do not.
            if (a.key == "MODE" &&
                (a.value.empty() || a.value.size() > 4 || a.value.find_first_not_of("01234567") != std::string::npos))
                return "MODE \"" + a.value + "\" is not an octal mode";
            if ((a.key == "GROUP" || a.key == "TAG") && a.value.empty()) return a.key + " is empty";
        }
    }
    // Empty means no problem was found; otherwise the message of the first problem met, counting
    // from the last rule.
    return "";
}

// On a read or syntax error, returns no rules and sets `error`; on a value problem, returns the
// rules and sets `error` too.
std::vector<rule> parse_file(const std::string& path, std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = "cannot read " + path;
        return {};
    }
    std::vector<rule> rules;
    // Counts every line, blank and comment lines included, so the message names the line as seen
    // in the file.
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        std::string e;
        auto r = parse_line(line, e);
        // A non-empty error, not a nullopt, marks the refusal, since nullopt also means a blank
        // line.
        if (!e.empty()) {
            error = "line " + std::to_string(number) + ": " + e;
            return {};
        }
        if (r) rules.push_back(std::move(*r));
    }
    // Run only after the whole file is read, because a GOTO's label must lie later in the file.
    error = check_values(rules);
    return rules;
}

// True when one assignment of `r` equals all four parts exactly; keys without an attribute are
// looked up with "".
bool has(const rule& r, const std::string& key, const std::string& attribute, const std::string& op,
         const std::string& value) {
    return std::any_of(r.begin(), r.end(), [&](const assignment& a) {
        return a.key == key && a.attribute == attribute && a.op == op && a.value == value;
    });
}

// The checker refuses what udev refuses or would not apply as meant.
TEST(udev_rules_checker, refuses_what_udev_would_not_apply) {
    struct bad_case {
        const char* line;
        const char* error;  // a part of the error
    };
    // Each line must be refused by parse_line and its error must contain the given part: e.g. TAGS
    // is a match-only key, so "+=" is refused.
    for (const auto& c : {
             bad_case{R"(ATTR{idVendor}=="1fc9", TAGS+="uaccess")", "TAGS does not take +="},
             bad_case{R"(ATTR{idVendor}=="1fc9" TAG+="uaccess")", "no comma"},
             bad_case{R"(ATTR{idVendor}=="1fc9", TAG+=uaccess)", "not in double quotes"},
             bad_case{R"(ATTR{idVendor}=="1fc9", TAG+="uaccess)", "not closed"},
             bad_case{R"(ATTR{idVendor}=="1fc9", MODE=="0660")", "MODE does not take =="},
             bad_case{R"(ATTRS=="1fc9", TAG+="uaccess")", "ATTRS needs an {attribute}"},
             bad_case{R"(SUBSYSTEM{usb}=="usb", TAG+="uaccess")", "takes no {attribute}"},
             bad_case{R"(ATR{idVendor}=="1fc9", TAG+="uaccess")", "unknown key"},
             bad_case{R"(ACTION="add", TAG+="uaccess")", "ACTION does not take ="},
             bad_case{R"(GOTO+="end")", "GOTO does not take +="},
             bad_case{R"(ATTR{idVendor}=="1fc9",)", "a comma ends the line"},
         }) {
        std::string error;
        EXPECT_FALSE(parse_line(c.line, error)) << c.line;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.line << ": " << error;
    }
    struct value_case {
        const char* line;
        const char* error;
    };
    // These lines are valid syntax, so parse_line accepts them; only check_values reports them.
    // The GOTO case fails because its rule is checked alone, with no LABEL after it.
    for (const auto& c : {
             value_case{R"(ATTR{idVendor}=="1FC9", TAG+="uaccess")", "not four lower-case hex digits"},
             value_case{R"(ATTR{idProduct}=="0x82a5", TAG+="uaccess")", "not four lower-case hex digits"},
             value_case{R"(ATTR{idVendor}=="1fc9", MODE="rw")", "not an octal mode"},
             value_case{R"(SUBSYSTEM!="usb", GOTO="orvel_end")", "has no LABEL after it"},
         }) {
        std::string error;
        const auto r = parse_line(c.line, error);
        ASSERT_TRUE(r) << c.line << ": " << error;
        EXPECT_NE(check_values({*r}).find(c.error), std::string::npos) << c.line;
    }
    std::string error;
    // A comment line is not a refusal: nullopt with an empty error.
    EXPECT_FALSE(parse_line("  # a comment", error));
    EXPECT_EQ(error, "");
    // Blanks around the operator and no blank after a comma are both accepted, giving three
    // assignments.
    const auto good = parse_line(R"(ATTR{idVendor}=="1fc9", ATTR{idProduct} == "82a5",TAG+="uaccess")", error);
    ASSERT_TRUE(good) << error;
    EXPECT_EQ(good->size(), 3u);
}

TEST(udev_rules, every_line_parses_and_every_jump_lands) {
    std::string error;
    // An empty error proves every line parsed and passed the value checks, including every GOTO
    // finding its label.
    const auto rules = parse_file(ORVEL_UDEV_RULES, error);
    EXPECT_EQ(error, "");
    EXPECT_FALSE(rules.empty());
}

// logind hands devices tagged "uaccess" to the user at the seat in
// 73-seat-late.rules: the tag must be set by a file sorted before it.
TEST(udev_rules, access_is_granted_before_logind_applies_it) {
    const std::string name = std::filesystem::path(ORVEL_UDEV_RULES).filename().string();
    EXPECT_EQ(name, "60-orvel.rules");
    // atoi reads the leading digits: "60-orvel.rules" gives 60, which sorts before 73.
    EXPECT_LT(std::atoi(name.c_str()), 73);
}

TEST(udev_rules, the_command_link_and_the_bridges_get_uaccess_and_plugdev) {
    std::string error;
    const auto rules = parse_file(ORVEL_UDEV_RULES, error);
    ASSERT_EQ(error, "");
    const auto command_link = [](const rule& r) {
        return has(r, "ATTR", "idVendor", "==", "1fc9") && has(r, "ATTR", "idProduct", "==", "82a5");
    };
    const auto bridge = [](const rule& r) {
        // The serial value is compared as the literal text "7391609*", as it must stand in the
        // rule.
        return has(r, "ATTR", "product", "==", "ORVEL-CORE") && has(r, "ATTR", "serial", "==", "7391609*");
    };
    const auto uaccess = [](const rule& r) { return has(r, "TAG", "", "+=", "uaccess"); };
    const auto plugdev = [](const rule& r) {
        return has(r, "GROUP", "", "=", "plugdev") && has(r, "MODE", "", "=", "0660");
    };
    // The unary plus turns each captureless lambda into a function pointer, so both pairs have the
    // same type and fit in one list.
    for (const auto& target : {std::pair{"command link", +command_link}, std::pair{"bridges", +bridge}}) {
        const auto device = target.second;
        const char* who = target.first;
        EXPECT_TRUE(std::any_of(rules.begin(), rules.end(), [&](const rule& r) { return device(r) && uaccess(r); }))
            << who;
        EXPECT_TRUE(std::any_of(rules.begin(), rules.end(), [&](const rule& r) { return device(r) && plugdev(r); }))
            << who;
    }
    // Nothing else on the bus is granted: every rule that grants names the
    // instrument's devices.
    for (const auto& r : rules)
        if (uaccess(r) || has(r, "GROUP", "", "=", "plugdev")) {
            // A granting rule that matches neither device would widen access beyond the
            // instrument.
            EXPECT_TRUE(command_link(r) || bridge(r));
        }
}

// udev's own check, where the installed udev has one (systemd 253 and
// later: Debian 12's has not).
TEST(udev_rules, udevadm_verify_accepts_them) {
    // A non-zero status from probing the subcommand means this udevadm lacks it; the test is
    // skipped, not failed.
    if (std::system("udevadm verify --help > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "this udevadm has no verify command";
    // Standard error is merged into the pipe so udevadm's complaints appear in the failure
    // message.
    const std::string command = std::string("udevadm verify --resolve-names=never ") + ORVEL_UDEV_RULES + " 2>&1";
    std::FILE* p = popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    // pclose returns a wait status, decoded with WIFEXITED and WEXITSTATUS; a signal-killed
    // udevadm fails the test.
    const int status = pclose(p);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
}

}  // namespace
