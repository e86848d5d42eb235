// The exception classes of a batch or a stream that ended before its commands went out:
// StreamEndedError (the controller ended the stream; its `reason` names the sign the driver saw,
// its `alarm` the controller's alarm when something gave it, None in the bare driver) and
// DiscardedError (discard_queue dropped the batch). Made beside the classes of errors_py.cpp, from
// the module's own StreamMotionError and InvalidOperationError.
#include <string>

#include "py/blocking.hpp"
#include "py/errors.hpp"
#include "py/module.hpp"
#include "stmo/stmo_py.hpp"

namespace velmora::stmo::py {

namespace {

// Made once at import, kept for the process.
PyObject* g_stream_ended = nullptr;
PyObject* g_discarded = nullptr;

constexpr const char* kEndedText = "the controller ended the stream";

PyObject* new_class(nb::module_& m, const char* name, const char* base, const char* doc, nb::dict attributes) {
    const std::string qualified = "velmora.stmo." + std::string(name);
    PyObject* cls = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, m.attr(base).ptr(), attributes.ptr());
    if (cls == nullptr) throw nb::python_error();
    vpy::add_object(m, name, cls);
    return cls;
}

}  // namespace

void register_stream_end_errors(nb::module_& m) {
    nb::dict ended;
    ended["reason"] = kEndedText;
    ended["alarm"] = nb::none();
    g_stream_ended = new_class(
        m, "StreamEndedError", "StreamMotionError",
        "The controller ended the stream (\"StreamMotionError: the controller ended the stream: ...\"): a\n"
        "batch cut short, or a command for a stream that no longer runs. `reason` names the sign the\n"
        "driver saw (\"the ready bit dropped\", \"statuses stopped for 0.5 s\"); `alarm` is the\n"
        "controller's alarm when something gave it (Stream Motion statuses carry none: None here).",
        ended);
    g_discarded = new_class(m, "DiscardedError", "InvalidOperationError",
                            "discard_queue() dropped the batch before all of it was sent (\"StreamMotionError: "
                            "the batch was discarded ...\").",
                            nb::dict());
}

void raise_stream_ended(StreamEndSign sign) {
    const std::string reason = stream_end_reason(sign);
    const std::string message = std::string("StreamMotionError: ") + kEndedText + ": " + reason;
    PyObject* cls = g_stream_ended;
    // Making the instance allocates, which may run Python code (a collection): as the caller's.
    vpy::run_callers_code([&] {
        PyObject* exc = PyObject_CallFunction(cls, "s", message.c_str());
        if (exc == nullptr) return;
        PyObject* text = PyUnicode_FromString(reason.c_str());
        if (text != nullptr && PyObject_SetAttrString(exc, "reason", text) == 0) PyErr_SetObject(cls, exc);
        Py_XDECREF(text);
        Py_DECREF(exc);
    });
    throw nb::python_error();
}

void raise_batch_end(const BatchEnd& end) {
    switch (end.kind) {
        case BatchEnd::StreamEnded: raise_stream_ended(end.sign);
        case BatchEnd::Discarded:
            vpy::raise(g_discarded, "StreamMotionError: the batch was discarded by discard_queue() before it was all sent");
        case BatchEnd::Sent:
        case BatchEnd::Cancelled: break;
    }
    raise_py_exception(StreamMotionError::response_not_fulfilled());
}

}  // namespace velmora::stmo::py
