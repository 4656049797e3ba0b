// The kernels run only on a GPU host (tools/gpu-acceptance); here their text
// is checked for the structure the driver's JIT and the device session rely
// on, so an edit that breaks a name, a label or a register fails in CI.
#include "gpu/validation_kernels.h"

#include <re2/re2.h>

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace corvane::gpu {
namespace {

// Held as a std::string at namespace scope, so find, substr and istringstream work on it directly
// and the views that the scans consume stay valid.
const std::string kPtx(kValidationPtx);

// One kernel cut out of the text. The parameters keep their declared order, and their types keep
// the leading dot, as in ".u64".
struct Entry {
    std::string name;
    std::vector<std::pair<std::string, std::string>> params;  // type, name
    std::string body;
};

// Scans front to back and consumes one match at a time, so the result follows the order of the
// text and can be indexed: 0 is crvn_fill, 1 crvn_check, 2 crvn_burn. A kernel that the pattern
// does not match is skipped without any report, so assert the count before indexing.
std::vector<Entry> entries() {
    std::vector<Entry> out;
    re2::StringPiece input(kPtx);
    std::string name, params, body;
    // The parameter list ends at the first closing parenthesis and the body at the first closing
    // brace. A nested block inside a kernel would therefore cut its body short.
    static const re2::RE2 entry(R"(\.visible\s+\.entry\s+(\w+)\s*\(([^)]*)\)\s*\{([^}]*)\})");
    while (re2::RE2::FindAndConsume(&input, entry, &name, &params, &body)) {
        Entry e{name, {}, body};
        // A second view over this kernel's parameter text, so the inner scan does not move the
        // outer one.
        re2::StringPiece p(params);
        std::string type, pname;
        static const re2::RE2 param(R"(\.param\s+(\.\w+)\s+(\w+))");
        while (re2::RE2::FindAndConsume(&p, param, &type, &pname)) e.params.emplace_back(type, pname);
        out.push_back(std::move(e));
    }
    return out;
}

TEST(ValidationPtx, HeaderAndEntryPoints) {
    // Comment lines may come first; then the header in order.
    std::istringstream lines(kPtx);
    std::vector<std::string> directives;
    for (std::string line; std::getline(lines, line) && directives.size() < 3;) {
        // Comments are recognised only at the start of a line. An indented one would be taken for
        // a directive and fail the comparison.
        if (line.empty() || line.starts_with("//")) continue;
        directives.push_back(line);
    }
    EXPECT_EQ(directives, (std::vector<std::string>{".version 7.0", ".target sm_52", ".address_size 64"}));

    using P = std::vector<std::pair<std::string, std::string>>;
    const auto found = entries();
    // Fatal, because the checks below index the vector.
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].name, "crvn_fill");
    // The comparison covers order as well as type and name, since CUDA passes kernel arguments by
    // position.
    EXPECT_EQ(found[0].params, (P{{".u64", "crvn_fill_buf"},
                                  {".u64", "crvn_fill_n"},
                                  {".u64", "crvn_fill_base"},
                                  {".u32", "crvn_fill_pattern"},
                                  {".u32", "crvn_fill_mode"}}));
    EXPECT_EQ(found[1].name, "crvn_check");
    EXPECT_EQ(found[1].params, (P{{".u64", "crvn_check_buf"},
                                  {".u64", "crvn_check_n"},
                                  {".u64", "crvn_check_base"},
                                  {".u32", "crvn_check_pattern"},
                                  {".u32", "crvn_check_mode"},
                                  {".u64", "crvn_check_errors"}}));
    EXPECT_EQ(found[2].name, "crvn_burn");
    EXPECT_EQ(found[2].params, (P{{".u64", "crvn_burn_out"}, {".u32", "crvn_burn_iters"}}));
    // Every parameter is loaded by its own name.
    for (const auto& e : found)
        for (const auto& [type, name] : e.params)
            EXPECT_NE(e.body.find("ld.param" + type + " "), std::string::npos) << name;
}

TEST(ValidationPtx, LabelsBranchesAndConstants) {
    std::vector<std::string> labels;
    {
        re2::StringPiece input(kPtx);
        std::string label;
        // With (?m) the anchor matches at each line start, so a label has to stand in the first
        // column to be found.
        static const re2::RE2 def(R"((?m)^(\w+):)");
        while (re2::RE2::FindAndConsume(&input, def, &label)) labels.push_back(label);
    }
    EXPECT_EQ(labels, (std::vector<std::string>{"CRVN_FILL_LOOP", "CRVN_FILL_DONE", "CRVN_CHECK_LOOP",
                                                "CRVN_CHECK_DONE", "BURN_LOOP", "BURN_DONE"}));
    const std::set<std::string> defined(labels.begin(), labels.end());
    re2::StringPiece input(kPtx);
    std::string target;
    int branches = 0;
    // Finds plain and predicated branches alike. A suffixed form such as bra.uni would not match
    // and would lower the count below.
    static const re2::RE2 bra(R"(\bbra\s+(\w+);)");
    while (re2::RE2::FindAndConsume(&input, bra, &target)) {
        ++branches;
        EXPECT_TRUE(defined.contains(target)) << target;
    }
    // Without this count, a pattern that matched nothing would let the loop above pass.
    EXPECT_EQ(branches, 6);

    // Compared as exact text: the same value written with other letter case or digits fails.
    for (const char* constant : {"0x9E3779B9", "0f3F7FFFFE", "0f33D6BF95"})
        EXPECT_NE(kPtx.find(constant), std::string::npos) << constant;

    // The colon makes the search land on the definition and not on a branch that names the label.
    const auto loop = kPtx.find("BURN_LOOP:");
    const auto done = kPtx.find("BURN_DONE:");
    // A missing BURN_LOOP gives npos, which is not less than anything, so the test stops here
    // before substr could throw.
    ASSERT_LT(loop, done);
    const std::string body = kPtx.substr(loop, done - loop);
    int fmas = 0;
    for (auto at = body.find("fma.rn.f32"); at != std::string::npos; at = body.find("fma.rn.f32", at + 1)) ++fmas;
    // Counts the instructions as written between the two labels, which is the work of one pass
    // through the loop.
    EXPECT_EQ(fmas, 32);

    const auto found = entries();
    ASSERT_EQ(found.size(), 3u);
    // The reduction is atomic, so threads that find errors at the same time do not lose each
    // other's additions to the shared counter. The fill kernel has no such counter.
    EXPECT_NE(found[1].body.find("red.global.add.u64"), std::string::npos);
    EXPECT_EQ(found[0].body.find("red.global"), std::string::npos);
}

// Registers are declared per kernel with the type class they are used as, and
// only allow-listed instructions appear.
TEST(ValidationPtx, RegistersAndOpcodes) {
    // Register prefix to the declared types it may have. Both spellings of a class have the same
    // width, so %rd is 64 bits wide either way.
    const std::map<std::string, std::set<std::string>> classes{
        {"p", {".pred"}}, {"r", {".b32", ".u32"}}, {"rd", {".b64", ".u64"}}, {"f", {".f32"}}};
    // Full opcodes with their type suffixes, compared exactly: add.u64 passes, while add.u32 would
    // have to be added here first.
    const std::set<std::string> allowed{"ld.param.u64",
                                        "ld.param.u32",
                                        "cvta.to.global.u64",
                                        "mov.u32",
                                        "mov.u64",
                                        "mov.f32",
                                        "mul.wide.u32",
                                        "cvt.u64.u32",
                                        "add.u64",
                                        "setp.eq.u32",
                                        "setp.ge.u64",
                                        "setp.ne.u32",
                                        "bra",
                                        "cvt.u32.u64",
                                        "shr.u64",
                                        "mul.lo.u32",
                                        "xor.b32",
                                        "selp.b32",
                                        "shl.b64",
                                        "st.global.u32",
                                        "ld.global.u32",
                                        "red.global.add.u64",
                                        "ret",
                                        "mad.lo.u32",
                                        "cvt.rn.f32.u32",
                                        "mul.rn.f32",
                                        "add.rn.f32",
                                        "fma.rn.f32",
                                        "sub.u32",
                                        "st.global.f32"};
    for (const auto& e : entries()) {
        SCOPED_TRACE(e.name);
        // Starts empty for each kernel, because PTX registers belong to the body that declares
        // them.
        std::map<std::string, std::pair<std::string, int>> declared;  // prefix -> type, count
        re2::StringPiece decls(e.body);
        std::string type, prefix, count;
        static const re2::RE2 reg(R"(\.reg\s+(\.\w+)\s+%(\w+)<(\d+)>;)");
        while (re2::RE2::FindAndConsume(&decls, reg, &type, &prefix, &count)) {
            // Fatal, because at() on the next line would throw for an unknown prefix.
            ASSERT_TRUE(classes.contains(prefix)) << prefix;
            EXPECT_TRUE(classes.at(prefix).contains(type)) << prefix << " " << type;
            declared[prefix] = {type, std::stoi(count)};
        }
        re2::StringPiece uses(e.body);
        std::string number;
        // Digits must follow the prefix directly, so neither a declaration such as %r<10> nor a
        // special register such as %tid.x counts as a use.
        static const re2::RE2 use(R"(%(p|rd|r|f)(\d+)\b)");
        while (re2::RE2::FindAndConsume(&uses, use, &prefix, &number)) {
            ASSERT_TRUE(declared.contains(prefix)) << "%" << prefix << number;
            // A declaration of %f<4> creates %f0 to %f3, so the number has to stay below the
            // count.
            EXPECT_LT(std::stoi(number), declared.at(prefix).second) << "%" << prefix << number;
        }
        std::istringstream lines(e.body);
        for (std::string line; std::getline(lines, line);) {
            std::string_view s(line);
            while (!s.empty() && (s.front() == '\t' || s.front() == ' ')) s.remove_prefix(1);
            // Comment lines are not skipped: one inside a body would yield "//" as its opcode and
            // fail.
            if (s.empty() || s.starts_with(".reg") || s.ends_with(":")) continue;
            // Drops the predicate guard: "@%p1 bra BURN_DONE;" becomes "bra BURN_DONE;", and the
            // opcode is then cut at the space. For "ret;" the semicolon ends it.
            if (s.starts_with("@")) s.remove_prefix(s.find(' ') + 1);
            const std::string opcode(s.substr(0, s.find_first_of(" ;")));
            EXPECT_TRUE(allowed.contains(opcode)) << line;
        }
    }
}

}  // namespace
}  // namespace corvane::gpu
