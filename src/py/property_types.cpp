/*
 * Collects the type texts noted while classes are bound into two process-wide lists, and builds
 * dicts from them when a table is read. Each entry holds the class pointer and either a function
 * that computes the text or a fixed string. A class's __module__ and __qualname__ are fetched only
 * at read time, so a note made before a later rename of the class reports the final name.
 */
#include "py/property_types.hpp"

#include <nanobind/stl/string.h>

namespace velmora::py {

namespace {

// A type as a function or as a static text (neither: none).
struct Text {
    TypeText fn = nullptr;
    const char* text = nullptr;
    // A function takes precedence over a static text. With both null the side reads as None, as
    // for the setter of a read-only property.
    nb::object get() const {
        if (fn) {
            const std::string t = fn();
            if (t.empty()) return nb::none();  // the binding states no type after all
            return nb::str(t.c_str());
        }
        if (text) return nb::str(text);
        return nb::none();
    }
};

struct Noted {
    // Held as a raw pointer, with no reference taken.
    PyObject* cls;  // the class lives for the process
    const char* name;
    Text getter;
    Text setter;
};

// One parameter or result of a method.
struct NotedSignature {
    PyObject* cls;
    const char* function;
    const char* param;
    Text type;
};

std::vector<Noted>& noted() {
    // Heap-allocated and never deleted, so the list stays valid through static destruction.
    static auto* all = new std::vector<Noted>();
    return *all;
}

std::vector<NotedSignature>& noted_signatures() {
    static auto* all = new std::vector<NotedSignature>();
    return *all;
}

}  // namespace

void note_property(nb::handle cls, const char* name, TypeText getter, TypeText setter) {
    noted().push_back(Noted{cls.ptr(), name, Text{getter, nullptr}, Text{setter, nullptr}});
}

void note_property(nb::handle cls, const char* name, const char* getter, const char* setter) {
    noted().push_back(Noted{cls.ptr(), name, Text{nullptr, getter}, Text{nullptr, setter}});
}

nb::dict property_types() {
    nb::dict out;
    for (const Noted& n : noted()) {
        nb::handle cls(n.cls);
        nb::object key = nb::make_tuple(cls.attr("__module__"), cls.attr("__qualname__"), nb::str(n.name));
        // Two notes with the same key keep only the later one, because dict assignment overwrites.
        out[key] = nb::make_tuple(n.getter.get(), n.setter.get());
    }
    return out;
}

void note_signature(nb::handle cls, const char* function, const char* param, TypeText type) {
    noted_signatures().push_back(NotedSignature{cls.ptr(), function, param, Text{type, nullptr}});
}

void note_signature(nb::handle cls, const char* function, const char* param, const char* type) {
    noted_signatures().push_back(NotedSignature{cls.ptr(), function, param, Text{nullptr, type}});
}

nb::dict signature_types() {
    nb::dict out;
    for (const NotedSignature& n : noted_signatures()) {
        nb::handle cls(n.cls);
        // A key such as (module, "Base.Variant", "__getitem__", "return") maps to a str, or to
        // None when the binding states no type.
        out[nb::make_tuple(cls.attr("__module__"), cls.attr("__qualname__"), nb::str(n.function), nb::str(n.param))] =
            n.type.get();
    }
    return out;
}

}  // namespace velmora::py
