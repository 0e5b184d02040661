// Runs a call that must raise a catalog exception and checks what it
// carries: the catalog, the key and every argument (as texts).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <uko/exception.hpp>

namespace fanout2_test {

// The expected key and message arguments. An empty list demands an exception without arguments,
// not one whose arguments are ignored.
struct Raised {
    int key;
    std::vector<std::string> args;
};

template <class Call>
::testing::AssertionResult raises(Call&& call, const Raised& expected) {
    // Exceptions of other types are not caught here and pass on to the caller.
    try {
        call();
    } catch (const uko::Exception& e) {
        if (e.catalog() == nullptr || std::string(e.catalog()) != "Fanout2Catalog")
            return ::testing::AssertionFailure() << "catalog " << (e.catalog() ? e.catalog() : "(null)");
        if (e.key() != expected.key)
            return ::testing::AssertionFailure()
                   << "key " << e.key() << ", expected " << expected.key << " (" << e.what() << ")";
        // The counts must agree before the loop, which indexes the expected list by the
        // exception's argument number.
        if (e.arg_count() != static_cast<int>(expected.args.size()))
            return ::testing::AssertionFailure()
                   << "key " << e.key() << " with " << e.arg_count() << " arguments, expected " << expected.args.size();
        for (int i = 0; i < e.arg_count(); ++i) {
            const std::string& want = expected.args[static_cast<std::size_t>(i)];
            // Null is tested first because comparing a std::string with a null pointer is
            // undefined.
            if (e.arg(i) == nullptr || want != e.arg(i))
                return ::testing::AssertionFailure() << "argument " << i << " is \"" << (e.arg(i) ? e.arg(i) : "(null)")
                                                     << "\", expected \"" << want << "\"";
        }
        return ::testing::AssertionSuccess();
    }
    // Reached when the call returned normally, which counts as a failure too.
    return ::testing::AssertionFailure() << "nothing was raised, expected key " << expected.key;
}

}  // namespace fanout2_test
