#pragma once
// What a provider reports through `capabilities`: four flags fixed per provider type when the
// provider is built. Only `native_json_output` is read: a structured-output step may retry a turn
// by asking for the JSON-object response format only when it is true. The other three are carried
// and reported but have no meaning in this system.

namespace vantor {

struct ProviderCapabilities {
  bool flag_1 = false;
  bool flag_2 = false;
  bool native_json_output = false;
  bool flag_4 = false;

  friend constexpr bool operator==(const ProviderCapabilities&, const ProviderCapabilities&) = default;
};

// The fixed records of the two provider types, whatever their settings.
inline constexpr ProviderCapabilities kAnthropicCapabilities{true, true, false, false};
inline constexpr ProviderCapabilities kOpenAICapabilities{true, true, true, true};

}  // namespace vantor
