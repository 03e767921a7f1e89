#pragma once
// Dial specs of two nodes, as the node dialer is given them.

#include "nodedial/outbound.h"
#include "nodedial/test_certs.h"

namespace brae::core::testing {

inline nodedial::Spec Hy2Spec() {
  nodedial::Spec spec;
  spec.Node = "hk-1";
  spec.Protocol = "hy2";
  spec.Server = "node.example";
  spec.Port = 8443;
  spec.TLSCert = nodedial::testing::MakeCert({.cn = "node.example", .alt = {"DNS:node.example"}});
  spec.Password = "secret";
  spec.ObfsPassword = "obfs-secret";
  spec.SocksPort = 19100;
  return spec;
}

inline nodedial::Spec RealitySpec() {
  nodedial::Spec spec;
  spec.Node = "jp-2";
  spec.Protocol = "reality";
  spec.Server = "203.0.113.7";
  spec.Port = 443;
  spec.SNI = "www.example.com";
  spec.Password = "b831381d-6324-4d53-ad4f-8cda48b30811";
  spec.PublicKey = "SJ9ykNS5NxCL1BsAJsYqT0cPhYWw6Q6xYYRT-oPnrkU";
  spec.ShortID = "6ba85179e30d4fc2";
  spec.SocksPort = 19101;
  return spec;
}

}  // namespace brae::core::testing
