// A value or the error that replaced it: the return type of every fallible core operation
// ("errors as values"). Each protocol names its own form with its error type, e.g.
// `template <typename T> using Result = velmora::Result<T, StreamMotionError>;`.
#pragma once

#include <utility>
#include <variant>

namespace velmora {

template <typename T, typename E>
class Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}
    bool ok() const { return v_.index() == 0; }
    T& value() { return std::get<0>(v_); }
    const T& value() const { return std::get<0>(v_); }
    E& error() { return std::get<1>(v_); }
    const E& error() const { return std::get<1>(v_); }

private:
    std::variant<T, E> v_;
};

}  // namespace velmora
