// TLS settings of a server side (inbound) and a client side (outbound),
// each held behind a container that shows them under "tls".
#pragma once

#include <memory>
#include <string>

#include "json/badoption/listable.h"
#include "option/describe.h"

namespace velkor::option {

// Server-side settings. The JSON form comes from the JSONDescribe overload below, so a field added
// here also needs an entry there before it is read or written.
struct InboundTLSOptions {
  bool Enabled = false;
  std::string ServerName;
  bool Insecure = false;
  // Listable fields take either a single string or an array of them.
  json::badoption::Listable<std::string> ALPN;
  std::string MinVersion;
  std::string MaxVersion;
  json::badoption::Listable<std::string> CipherSuites;
  json::badoption::Listable<std::string> Certificate;
  std::string CertificatePath;
  // The private key exists on this side only; the client record has no counterpart.
  json::badoption::Listable<std::string> Key;
  std::string KeyPath;
  // Compares the settings member by member, so two separately read records with equal contents are
  // equal.
  bool operator==(const InboundTLSOptions&) const = default;
};

// Client-side settings, kept as a type of their own: DisableSNI appears only here, and there are
// no key fields.
struct OutboundTLSOptions {
  bool Enabled = false;
  bool DisableSNI = false;
  std::string ServerName;
  bool Insecure = false;
  json::badoption::Listable<std::string> ALPN;
  std::string MinVersion;
  std::string MaxVersion;
  json::badoption::Listable<std::string> CipherSuites;
  json::badoption::Listable<std::string> Certificate;
  std::string CertificatePath;
  bool operator==(const OutboundTLSOptions&) const = default;
};

// A null pointer means no TLS settings were given, which differs from a present record with
// Enabled false. Copying the container copies the pointer, so both copies refer to the same
// settings.
struct InboundTLSOptionsContainer {
  std::shared_ptr<InboundTLSOptions> TLS;
  // Hands out the shared object itself, not a copy: a change made through the result shows in
  // every holder.
  std::shared_ptr<InboundTLSOptions> TakeInboundTLSOptions() const { return TLS; }
  // Swaps in another object for this container only; holders of the previous pointer keep the old
  // settings.
  void ReplaceInboundTLSOptions(std::shared_ptr<InboundTLSOptions> o) { TLS = std::move(o); }
};

// Follows the same ownership rules as the inbound container: possibly null, and shared between
// copies.
struct OutboundTLSOptionsContainer {
  std::shared_ptr<OutboundTLSOptions> TLS;
  std::shared_ptr<OutboundTLSOptions> TakeOutboundTLSOptions() const { return TLS; }
  void ReplaceOutboundTLSOptions(std::shared_ptr<OutboundTLSOptions> o) { TLS = std::move(o); }
};

// The order of entries is the order of keys in the written JSON.
inline void JSONDescribe(json::Record<InboundTLSOptions>& r) {
  using T = InboundTLSOptions;
  // With omitempty a false value is left out, so an explicit "enabled": false is not written back
  // but reads the same when absent.
  r.Field("Enabled", &T::Enabled, "enabled,omitempty");
  r.Field("ServerName", &T::ServerName, "server_name,omitempty");
  r.Field("Insecure", &T::Insecure, "insecure,omitempty");
  r.Field("ALPN", &T::ALPN, "alpn,omitempty");
  r.Field("MinVersion", &T::MinVersion, "min_version,omitempty");
  r.Field("MaxVersion", &T::MaxVersion, "max_version,omitempty");
  r.Field("CipherSuites", &T::CipherSuites, "cipher_suites,omitempty");
  r.Field("Certificate", &T::Certificate, "certificate,omitempty");
  r.Field("CertificatePath", &T::CertificatePath, "certificate_path,omitempty");
  r.Field("Key", &T::Key, "key,omitempty");
  r.Field("KeyPath", &T::KeyPath, "key_path,omitempty");
}

// Round-trip tests compare exact text, so reordering these entries changes what they see.
inline void JSONDescribe(json::Record<OutboundTLSOptions>& r) {
  using T = OutboundTLSOptions;
  r.Field("Enabled", &T::Enabled, "enabled,omitempty");
  r.Field("DisableSNI", &T::DisableSNI, "disable_sni,omitempty");
  r.Field("ServerName", &T::ServerName, "server_name,omitempty");
  r.Field("Insecure", &T::Insecure, "insecure,omitempty");
  r.Field("ALPN", &T::ALPN, "alpn,omitempty");
  r.Field("MinVersion", &T::MinVersion, "min_version,omitempty");
  r.Field("MaxVersion", &T::MaxVersion, "max_version,omitempty");
  r.Field("CipherSuites", &T::CipherSuites, "cipher_suites,omitempty");
  r.Field("Certificate", &T::Certificate, "certificate,omitempty");
  r.Field("CertificatePath", &T::CertificatePath, "certificate_path,omitempty");
}

namespace internal {
// Templated on the record type so that a struct built on the container can list "tls" among its
// own fields, as the container does for itself below.
template <class T>
void DescribeInboundTLS(json::Record<T>& r) {
  // The settings are nested under one key rather than merged into the surrounding object, and a
  // null pointer leaves the key out.
  r.Field("TLS", As<T>(&InboundTLSOptionsContainer::TLS), "tls,omitempty");
}
template <class T>
void DescribeOutboundTLS(json::Record<T>& r) {
  r.Field("TLS", As<T>(&OutboundTLSOptionsContainer::TLS), "tls,omitempty");
}
}  // namespace internal

inline void JSONDescribe(json::Record<InboundTLSOptionsContainer>& r) { internal::DescribeInboundTLS(r); }
inline void JSONDescribe(json::Record<OutboundTLSOptionsContainer>& r) { internal::DescribeOutboundTLS(r); }

}  // namespace velkor::option
