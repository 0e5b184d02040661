// Test helpers for the record tests: owning wrappers for lists and a check
// that an operation raised a given catalog message with given arguments.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fanout2/catalog.h>
#include <fanout2/properties.h>
#include <uko/exception.hpp>
#include <uko/memory.h>

namespace fanout2_test {

struct ListDeleter {
    void operator()(Properties* list) const {
        properties_delete(list);
        mg_free(list);
    }
    void operator()(PropertiesList* list) const {
        properties_list_delete(list);
        mg_free(list);
    }
};
using ListPtr = std::unique_ptr<Properties, ListDeleter>;
using ListListPtr = std::unique_ptr<PropertiesList, ListDeleter>;

inline ListPtr new_list() { return ListPtr(properties_new()); }

// What a raise carried: the first message entry's key, catalog and
// argument texts; key -1 when nothing was raised.
struct Raised {
    int key = -1;
    std::string catalog;
    std::vector<std::string> args;
};

inline Raised raised_by(const std::function<void()>& operation) {
    Raised r;
    try {
        operation();
    } catch (const uko::Exception& e) {
        r.key = e.key();
        r.catalog = e.catalog() != nullptr ? e.catalog() : "";
        for (int i = 0; i < e.arg_count(); ++i) r.args.emplace_back(e.arg(i));
    }
    return r;
}

// Checks that `operation` raised catalog message `key` of Fanout2Catalog
// with exactly `args` (as texts).
inline void expect_catalog(const std::function<void()>& operation, int key, const std::vector<std::string>& args) {
    Raised r = raised_by(operation);
    EXPECT_EQ(r.key, key);
    EXPECT_EQ(r.catalog, "Fanout2Catalog");
    EXPECT_EQ(r.args, args);
}

}  // namespace fanout2_test
