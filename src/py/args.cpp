/*
 * Matches a call's positional and keyword arguments against a parameter list the way a Python def
 * does, and raises TypeError in the interpreter's wording. bind_args fills slots in a fixed order:
 * positionals first, then each keyword by name, then defaults for whatever is still empty. Because
 * of that order, a keyword naming an already-filled slot counts as a duplicate. quoted_names
 * formats the missing names for the last message.
 */
#include "py/args.hpp"

#include <string>

namespace velmora::py {

namespace {
std::string quoted_names(const std::vector<const char*>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Two names join as "'a' and 'b'"; three give "'a', 'b', and 'c'", with the comma also
        // before the "and".
        if (i > 0) out += names.size() > 2 ? ", " : " ";
        if (i > 0 && i + 1 == names.size()) out += "and ";
        out += "'";
        out += names[i];
        out += "'";
    }
    return out;
}
}  // namespace

std::vector<nb::handle> bind_args(const std::string& fn, const std::vector<Param>& params, const nb::args& args,
                                  const nb::kwargs& kwargs) {
    const std::size_t n = params.size();
    const std::size_t given = args.size();
    if (given > n) {
        std::size_t required_count = 0;
        for (const Param& p : params) required_count += !p.default_value.is_valid();
        // Example: params x and y=None with 3 given gives required_count 1, so the message reads
        // "takes from 1 to 2 positional arguments but 3 were given".
        std::string takes = required_count == n ? std::to_string(n)
                                                : "from " + std::to_string(required_count) + " to " + std::to_string(n);
        raise(PyExc_TypeError, fn + "() takes " + takes + " positional argument" + (n == 1 ? "" : "s") + " but " +
                                   std::to_string(given) + (given == 1 ? " was" : " were") + " given");
    }
    std::vector<nb::handle> bound(n);
    // Positionals take the first slots in order, so the keyword loop below sees these slots as
    // already bound.
    for (std::size_t i = 0; i < given; ++i) bound[i] = args[i];
    for (auto [key, value] : kwargs) {
        std::string k = nb::cast<std::string>(nb::str(key));
        std::size_t i = 0;
        while (i < n && k != params[i].name) ++i;
        if (i == n) raise(PyExc_TypeError, fn + "() got an unexpected keyword argument '" + k + "'");
        // Catches both a keyword that repeats a positional and a slot filled twice.
        if (bound[i].is_valid()) raise(PyExc_TypeError, fn + "() got multiple values for argument '" + k + "'");
        bound[i] = value;
    }
    std::vector<const char*> missing;
    for (std::size_t i = 0; i < n; ++i) {
        if (bound[i].is_valid()) continue;
        // The default handle is placed as is; only parameters with neither a value nor a default
        // are reported.
        if (params[i].default_value.is_valid()) bound[i] = params[i].default_value;
        else missing.push_back(params[i].name);
    }
    if (!missing.empty())
        raise(PyExc_TypeError, fn + "() missing " + std::to_string(missing.size()) + " required positional argument" +
                                   (missing.size() == 1 ? "" : "s") + ": " + quoted_names(missing));
    return bound;
}

}  // namespace velmora::py
