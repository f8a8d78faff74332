#pragma once
// A visitor made of lambdas, one per alternative of a std::variant:
//
//   std::visit(platform::Overloaded{[](const Text& t) { ... }, [](const Image& i) { ... }}, block.value);

namespace platform {

template <class... Visitors>
struct Overloaded : Visitors... {
  using Visitors::operator()...;
};

}  // namespace platform
