// retired_test.cpp: the port's retired list driven through putEvent,
// getEvent and removeEvent, with its invariants checked after every step.
#include <algorithm>
#include <vector>

#include "ports/port_fixture.h"

namespace qortest {
namespace {

// Ids run from 0 to 4. The scenarios use 0 to 3, so record 4 stays off the list throughout and its
// link must remain null.
constexpr int kRecords = 5;

// One step: 'P' putEvent(rec), 'G' getEvent (expecting rec, -1 for null),
// 'R' removeEvent(rec); then the list must be `after`, oldest first.
struct Step {
    char op;
    // -1 is meant for 'G' alone; 'P' and 'R' use the value directly as an index into recs_.
    int rec;
    std::vector<int> after;
};

struct Scenario {
    const char *name;
    std::vector<Step> steps;
};

std::ostream &operator<<(std::ostream &os, const Scenario &s) { return os << s.name; }

class RetiredList : public PortTest, public ::testing::WithParamInterface<Scenario> {
protected:
    void SetUp() override {
        PortTest::SetUp();
        // Taken by reference so that the array itself is filled. The records start on no list,
        // which is why a scenario's first step finds it empty.
        for (EpollEvent *&r : recs_) r = getEpollEvent();
    }

    // Whatever the scenario left, the port's closing frees all five.
    void TearDown() override {
        // Emptying the list first means that each record is then put exactly once, whether the
        // scenario left it on or off the list.
        while (getEvent(port()) != nullptr) {
        }
        for (EpollEvent *r : recs_) putEvent(r, port());
        PortTest::TearDown();
    }

    // Keeps the order of the ids, because expectList compares from oldest to newest: {0, 2, 1}
    // gives recs_[0], recs_[2], recs_[1].
    std::vector<EpollEvent *> recordsOf(const std::vector<int> &ids) {
        std::vector<EpollEvent *> out;
        for (int i : ids) out.push_back(recs_[i]);
        return out;
    }

    // Records off the list must have a null link.
    void expectOffListUnlinked(const std::vector<int> &on) {
        for (int i = 0; i < kRecords; i++) {
            // With {0, 2} on the list, records 1, 3 and 4 are checked here. A link left behind
            // would make a removed record look as if it were still on a list.
            if (std::find(on.begin(), on.end(), i) == on.end()) {
                EXPECT_EQ(recs_[i]->next, nullptr) << "record " << i;
            }
        }
    }

    EpollEvent *recs_[kRecords];
};

TEST_P(RetiredList, KeepsItsShapeAfterEveryStep) {
    int n = 0;
    for (const Step &s : GetParam().steps) {
        // Names the step in failures reported from the helpers too, with operation and record run
        // together: "step 3: G0", or "G-1" for a get that expects null.
        SCOPED_TRACE(testing::Message() << "step " << n++ << ": " << s.op << s.rec);
        switch (s.op) {
        case 'P':
            putEvent(recs_[s.rec], port());
            break;
        case 'G':
            // The test for a negative id also keeps -1 from being used as an index.
            EXPECT_EQ(getEvent(port()), s.rec < 0 ? nullptr : recs_[s.rec]);
            break;
        case 'R':
            removeEvent(recs_[s.rec], port());
            break;
        }
        expectList(port(), recordsOf(s.after));
        expectOffListUnlinked(s.after);
    }
}

// Removing the tail must move the tail back: in RemoveTailThenAppend, {0, 1, 2} loses 2, and 3
// must then be linked behind 1. If the tail still named 2, record 3 would hang from a record that
// is off the list. DrainAfterRemovals mixes both ways out: {0, 1, 2, 3} loses 2, then 0, gives up
// 1 to getEvent and loses 3, which was head and tail at once.
INSTANTIATE_TEST_SUITE_P(
    Scenarios, RetiredList,
    ::testing::Values(
        Scenario{"GetFromEmpty", {{'G', -1, {}}}},
        Scenario{"OneIsHeadAndTail", {{'P', 0, {0}}, {'G', 0, {}}, {'G', -1, {}}}},
        Scenario{"OldestFirst",
                 {{'P', 0, {0}},
                  {'P', 1, {0, 1}},
                  {'P', 2, {0, 1, 2}},
                  {'G', 0, {1, 2}},
                  {'G', 1, {2}},
                  {'G', 2, {}},
                  {'G', -1, {}},
                  {'P', 3, {3}}}},
        Scenario{"PutOfLinkedRecordIgnored",
                 {{'P', 0, {0}}, {'P', 1, {0, 1}}, {'P', 2, {0, 1, 2}}, {'P', 0, {0, 1, 2}},
                  {'P', 1, {0, 1, 2}}}},
        Scenario{"RemoveHead",
                 {{'P', 0, {0}}, {'P', 1, {0, 1}}, {'P', 2, {0, 1, 2}}, {'R', 0, {1, 2}},
                  {'G', 1, {2}}}},
        Scenario{"RemoveMiddle",
                 {{'P', 0, {0}}, {'P', 1, {0, 1}}, {'P', 2, {0, 1, 2}}, {'R', 1, {0, 2}},
                  {'P', 1, {0, 2, 1}}}},
        Scenario{"RemoveTailThenAppend",
                 {{'P', 0, {0}}, {'P', 1, {0, 1}}, {'P', 2, {0, 1, 2}}, {'R', 2, {0, 1}},
                  {'P', 3, {0, 1, 3}}}},
        Scenario{"RemoveSole", {{'P', 0, {0}}, {'R', 0, {}}, {'P', 1, {1}}}},
        Scenario{"RemoveFromEmpty", {{'R', 0, {}}}},
        Scenario{"RemoveAbsent", {{'P', 0, {0}}, {'P', 1, {0, 1}}, {'R', 3, {0, 1}}}},
        Scenario{"RemoveTwice",
                 {{'P', 0, {0}}, {'P', 1, {0, 1}}, {'R', 1, {0}}, {'R', 1, {0}}}},
        Scenario{"DrainAfterRemovals",
                 {{'P', 0, {0}},
                  {'P', 1, {0, 1}},
                  {'P', 2, {0, 1, 2}},
                  {'P', 3, {0, 1, 2, 3}},
                  {'R', 2, {0, 1, 3}},
                  {'R', 0, {1, 3}},
                  {'G', 1, {3}},
                  {'R', 3, {}},
                  {'G', -1, {}}}}),
    [](const auto &info) { return std::string(info.param.name); });

// A record that is not on the list keeps even a stray link of its own.
TEST_F(PortTest, RemovingAnAbsentRecordLeavesItsLinkAlone) {
    EpollEvent *on = getEpollEvent();
    EpollEvent *absent = getEpollEvent();
    EpollEvent *stray = getEpollEvent();
    putEvent(on, port());
    // A non-null link shows whether removeEvent clears the link of a record it did not find; a
    // null one would look the same either way.
    absent->next = stray;
    removeEvent(absent, port());
    EXPECT_EQ(absent->next, stray);
    expectList(port(), {on});
    // Cleared because putEvent ignores a record that is already linked. Putting both records then
    // leaves all three on the list, to be freed with the port.
    absent->next = nullptr;
    putEvent(absent, port());
    putEvent(stray, port());
    expectList(port(), {on, absent, stray});
}

TEST_F(PortTest, ListOperationsTraceNothing) {
    EpollEvent *rec = getEpollEvent();
    EXPECT_EQ(traced([&] {
                  putEvent(rec, port());
                  removeEvent(rec, port());
                  // Put again so that the next getEvent has a record to return. The calls after it
                  // cover the empty list, for both getEvent and removeEvent.
                  putEvent(rec, port());
                  EXPECT_EQ(getEvent(port()), rec);
                  EXPECT_EQ(getEvent(port()), nullptr);
                  removeEvent(rec, port());
              }),
              "");
    // The record is off the list by now; putting it back lets the port's closing free it.
    putEvent(rec, port());
}

}  // namespace
}  // namespace qortest
