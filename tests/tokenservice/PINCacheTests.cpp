/*
 * Plays short scenarios against CPINCachc to fix who may read a cached value and what makes it
 * disappear. Small helper functions build the steps, and run applies them in order to a cache the
 * caller owns, so a test can go on with the same cache in several calls. What a step should give
 * depends on the steps before it: the current ADF, the owner, the user and the processes that have
 * stored all carry over.
 */
#include "tokenservice/PINCachc.h"

#include "tokenservice/KQKProtocol.h"
#include "tests/tokenservice/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// In hex this is 3E8, which is why the per-user scenario uses the owner text "000003E8".
constexpr uid_t kAlice = 1000;
constexpr uid_t kBob = 1001;

/// One step of a scenario: a store, a read, a change of the current ADF or a
/// removal of one ADF's value.
struct Step
{
    enum Kind { Set, Get, Adf, ClearAdf } kind;
    std::string owner;
    // Adf and ClearAdf steps carry the ADF number here instead of a process id.
    uint64_t pid;
    uid_t uid;
    std::string value;        ///< Set: the value; Get: the value expected when 0 is expected
    unsigned long expected;   ///< result code
};

// An empty value is not stored: it unregisters the process, and the scenarios show how much of the
// cache goes with it.
Step set(const std::string& owner, uint64_t pid, const std::string& value, unsigned long rv = KQK_OK,
         uid_t uid = kAlice)
{
    return {Step::Set, owner, pid, uid, value, rv};
}
Step get(const std::string& owner, uint64_t pid, const std::string& value, uid_t uid = kAlice)
{
    return {Step::Get, owner, pid, uid, value, KQK_OK};
}
// The empty value is never compared, because run looks at the value only after a successful read.
Step refused(const std::string& owner, uint64_t pid, uid_t uid = kAlice)
{
    return {Step::Get, owner, pid, uid, "", KQK_ERR_NOT_INITIALIZED};
}
Step adf(uint64_t n)
{
    return {Step::Adf, "", n, 0, "", KQK_OK};
}
Step clearAdf(uint64_t n)
{
    return {Step::ClearAdf, "", n, 0, "", KQK_OK};
}

struct Scenario
{
    const char* name;
    std::vector<Step> steps;
};

// Neither clears the cache first nor stops at a failed step, so one wrong result can bring on
// others later; the step number in the trace counts from 1 and the first failure is the one to
// look at.
void run(CPINCachc& cache, const Scenario& scenario)
{
    for (size_t i = 0; i < scenario.steps.size(); ++i) {
        const Step& step = scenario.steps[i];
        SCOPED_TRACE(std::string(scenario.name) + ", step " + std::to_string(i + 1));
        switch (step.kind) {
        case Step::Set:
            // Each store passes the lifetime 300000, the figure the copy test later expects from
            // GetLifetime.
            EXPECT_EQ(step.expected,
                      cache.Set(step.owner, step.pid, step.uid,
                                reinterpret_cast<const unsigned char*>(step.value.data()),
                                static_cast<uint32_t>(step.value.size()), 300000));
            break;
        case Step::Get: {
            // Get is not told how large the buffer is, so it must hold the largest value the cache
            // accepts.
            std::vector<unsigned char> out(KQK_PINCACHE_MAX_VALUE);
            uint32_t len = 0;
            const unsigned long rv = cache.Get(step.owner, step.pid, step.uid, out.data(), &len);
            EXPECT_EQ(step.expected, rv);
            if (rv == KQK_OK) {
                EXPECT_EQ(step.value, std::string(out.begin(), out.begin() + len));
            }
            break;
        }
        case Step::Adf:
            cache.SetCurrentADF(step.pid);
            break;
        case Step::ClearAdf:
            cache.Clear(step.pid);
            break;
        }
    }
}

TEST(CPINCachc, Scenarios)
{
    const std::string big(KQK_PINCACHE_MAX_VALUE + 1, 'x');
    const std::string largest(KQK_PINCACHE_MAX_VALUE, 'y');
    // Two rules are easy to miss. Permission to read is not tied to an ADF: process 200 stores
    // only under ADF 2, yet reads "one" under ADF 1 after ADF 2's value is released. And
    // unregistering under a named owner takes the current ADF's value away from the other
    // processes too, or everything when the current ADF is 0, while with an empty owner the
    // remaining process keeps its value.
    const Scenario scenarios[] = {
        {"only a process that stored reads",
         {set("", 100, "pin"), refused("", 200), get("", 100, "pin")}},
        {"unregistering one of two processes keeps the value for the other",
         {set("", 100, "a"), set("", 200, "b"), set("", 100, ""), get("", 200, "b"), refused("", 100)}},
        {"same owner unregistering with current ADF 0 empties the cache",
         {set("O", 100, "a"), set("O", 200, "b"), set("O", 100, ""), refused("O", 200)}},
        {"same owner unregistering releases only the current ADF's value",
         {adf(1), set("O", 100, "one"), adf(2), set("O", 200, "two"), set("O", 100, ""),
          refused("O", 200), adf(1), get("O", 200, "one")}},
        {"another owner unregistering empties the cache",
         {adf(1), set("O", 100, "a"), set("O", 200, "b"), set("P", 100, ""), refused("O", 200)}},
        {"a store under another owner drops the old owner's values first",
         {adf(1), set("A", 0, "a1"), adf(2), set("B", 0, "b2"), refused("A", 0), get("B", 0, "b2"),
          adf(1), refused("B", 0)}},
        {"an oversized value is refused and the old one stays",
         {set("", 100, "old"), set("", 100, big, KQK_ERR_NO_MEMORY), get("", 100, "old"),
          set("", 100, largest), get("", 100, largest)}},
        {"clearing an ADF without a value changes nothing",
         {adf(3), set("", 100, "v"), clearAdf(4), get("", 100, "v"), clearAdf(3), refused("", 100)}},
        {"the per-user form serves every process of the user",
         {set("000003E8", 0, "v"), get("000003E8", 0, "v"), refused("", 0)}},
        {"a process id of another user does not read (pid reuse)",
         {set("", 100, "alice"), refused("", 100, kBob), get("", 100, "alice")}},
        {"a store by another user drops the first user's value",
         {adf(1), set("", 100, "alice"), adf(2), set("", 100, "bob", KQK_OK, kBob), get("", 100, "bob", kBob),
          refused("", 100, kAlice), adf(1), refused("", 100, kBob)}},
        {"another user unregistering empties the cache",
         {set("", 100, "alice"), set("", 100, "", KQK_OK, kBob), refused("", 100, kAlice)}},
    };
    for (const Scenario& scenario : scenarios) {
        // A new cache for each scenario, so that owners and users from one cannot drop values in
        // the next.
        CPINCachc cache;
        run(cache, scenario);
    }
}

TEST(CPINCachc, NullValueIsRefused)
{
    CPINCachc cache;
    const unsigned char pin[] = {'1', '2'};
    ASSERT_EQ(KQK_OK, cache.Set("", 1, kAlice, pin, 2, 0));
    EXPECT_EQ(KQK_ERR_NO_MEMORY, cache.Set("", 1, kAlice, nullptr, 2, 0));
    // A pointer with all bits set is refused like null, before anything is read through it. The
    // read below shows that neither attempt damaged the stored "12".
    EXPECT_EQ(KQK_ERR_NO_MEMORY,
              cache.Set("", 1, kAlice, reinterpret_cast<const unsigned char*>(~uintptr_t(0)), 2, 0));
    run(cache, {"old value", {get("", 1, "12")}});
}

TEST(CPINCachc, CopyKeepsValuesAndAccessButNotLifetime)
{
    CPINCachc original;
    run(original, {"fill", {adf(7), set("O", 100, "seven")}});
    ASSERT_EQ(300000u, original.GetLifetime());

    CPINCachc restored;
    // This value and its process must be gone after the assignment, which replaces the contents
    // and does not merge them.
    run(restored, {"something to replace", {set("X", 5, "old")}});
    restored = original;
    EXPECT_EQ(0u, restored.GetLifetime());
    uint64_t current = 0;
    restored.GetCurrentADF(&current);
    EXPECT_EQ(7u, current);
    run(restored, {"restored", {get("O", 100, "seven"), refused("X", 5), refused("O", 100, kBob)}});

    const CPINCachc copy(original);
    EXPECT_EQ(0u, copy.GetLifetime());
    // ADF 0 clears everything in the original. The restored cache still reads "seven", so it
    // cannot be sharing storage with it.
    original.Clear(0);
    run(restored, {"own copies", {get("O", 100, "seven")}});
}

TEST(CPINCachc, SweepDropsEndedProcessesAndThenTheCache)
{
    // The child ends at once and is reaped by waitpid, which gives a process id that no longer
    // exists. Without the wait it would remain as a zombie and its id would still be in use.
    const pid_t child = fork();
    // _exit skips the exit handlers and stream buffers inherited from the test program.
    if (child == 0)
        _exit(0);
    ASSERT_GT(child, 0);
    ASSERT_EQ(child, waitpid(child, nullptr, 0));

    CPINCachc cache;
    run(cache, {"both stored", {set("", static_cast<uint64_t>(child), "v"), set("", getpid(), "v")}});
    cache.SweepInvalidProcID();
    run(cache, {"ended one dropped", {refused("", static_cast<uint64_t>(child)), get("", getpid(), "v")}});

    CPINCachc orphan;
    run(orphan, {"ended only", {set("", static_cast<uint64_t>(child), "v")}});
    orphan.SweepInvalidProcID();
    // The store had set the lifetime to 300000, so 0 shows that the sweep reset the whole cache
    // and not just the process list.
    EXPECT_EQ(0u, orphan.GetLifetime()) << "an empty cache is cleared";

}

TEST(CPINCachc, SweepKeepsPerUserValuesOnlyWhileTheUserRuns)
{
    // This test process runs as getuid(); nothing runs as kNobodyRuns.
    constexpr uid_t kNobodyRuns = 3999999999u;
    struct Case { const char* name; uid_t uid; bool kept; };
    const Case cases[] = {
        {"a process of the user runs", getuid(), true},
        {"no process of the user is left", kNobodyRuns, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CPINCachc cache;
        const unsigned char pin[] = {'p'};
        // With process id 0 there is no single process to look for, so the sweep must go by the
        // user id.
        ASSERT_EQ(KQK_OK, cache.Set("U", 0, c.uid, pin, 1, 0)) << "no expiry by time";
        cache.SweepInvalidProcID();
        if (c.kept) {
            run(cache, {"kept", {get("U", 0, "p", c.uid)}});
        } else {
            run(cache, {"swept", {refused("U", 0, c.uid)}});
        }
    }
}

TEST(CPINCachc, HoldsValuesForAtMost64ADFs)
{
    constexpr uint64_t kLast = KQK_PINCACHE_MAX_ADFS;
    CPINCachc cache;
    // Fills the cache to its limit with a different value for each ADF, so that a mix-up between
    // entries would show in the reads below.
    for (uint64_t n = 1; n <= kLast; ++n)
        run(cache, {"fill", {adf(n), set("", 100, "v" + std::to_string(n))}});
    run(cache, {"a further ADF is refused and changes nothing",
                {adf(kLast + 1), set("", 100, "x", KQK_ERR_NO_MEMORY), refused("", 100), adf(1),
                 get("", 100, "v1"), adf(kLast), get("", 100, "v" + std::to_string(kLast))}});
    run(cache, {"a held ADF takes a new value", {adf(kLast), set("", 100, "new"), get("", 100, "new")}});
    run(cache, {"a released ADF makes room",
                {clearAdf(2), adf(kLast + 1), set("", 100, "x"), get("", 100, "x")}});
    // The store by kBob first drops all of kAlice's values, which is why a new ADF fits into the
    // full cache and ADF 1 has nothing left to read.
    run(cache, {"another user starts afresh",
                {adf(kLast + 2), set("", 100, "b", KQK_OK, kBob), get("", 100, "b", kBob), adf(1),
                 refused("", 100, kBob)}});
}

} // namespace
