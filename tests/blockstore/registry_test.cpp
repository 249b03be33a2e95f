// Registry lists: insertion at the front, lookup by address, removal from any position.
#include <gtest/gtest.h>

#include <vector>

#include "engine/blockstore/blockstore.h"

namespace {

// The list calls work through the item's next pointer, and the value only identifies each item.
struct Item {
    Item* next;
    int value;
};

std::vector<int> values(const Item* head) {
    std::vector<int> result;
    for (const Item* at = head; at != nullptr; at = at->next) {
        result.push_back(at->value);
    }
    return result;
}

TEST(RegistryList, InsertFindAndRemove) {
    Item items[4] = {{nullptr, 0}, {nullptr, 1}, {nullptr, 2}, {nullptr, 3}};
    Item* head = nullptr;
    // On an empty list, find and remove both return 0 and change nothing.
    EXPECT_EQ(listfind(head, &items[0]), 0);
    EXPECT_EQ(listremove(head, &items[0]), 0);
    for (Item& item : items) {
        // Each insert goes at the front, so inserting items 0 to 3 leaves the list as 3, 2, 1, 0.
        listinsert(head, &item);
    }
    EXPECT_EQ(values(head), (std::vector<int>{3, 2, 1, 0}));
    for (const Item& item : items) {
        EXPECT_EQ(listfind(head, &item), 1);
    }
    // This item has the same value as items[2] but a different address, so it is not found: items
    // match by address, not by contents.
    Item lookalike{nullptr, 2};
    EXPECT_EQ(listfind(head, &lookalike), 0);
    EXPECT_EQ(listremove(head, &lookalike), 0);

    // Middle, head, tail, last.
    for (int index : {1, 3, 0, 2}) {
        // The list goes 3,2,1,0 then 3,2,0 then 2,0 then 2 then empty. Each removed item has its
        // next pointer cleared, and a second removal returns 0.
        EXPECT_EQ(listremove(head, &items[index]), 1);
        EXPECT_EQ(items[index].next, nullptr);
        EXPECT_EQ(listfind(head, &items[index]), 0);
        EXPECT_EQ(listremove(head, &items[index]), 0);
    }
    EXPECT_EQ(head, nullptr);
}

} // namespace
