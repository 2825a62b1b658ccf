// The query records of the HTTP routes that take their parameters from the URL, read with
// read_query_record<T>(query) (query_string.hpp). "none" (an absent key) is for the route to
// interpret; a key given with "=" and nothing after it, or with no "=" at all, is the empty
// text, not none. GET /inference/ws has no record: it reads read_query_map(query).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "records/record_decl.hpp"

namespace kivo::records {

// GET /api/public/patients
struct PublicLookupParams {
  std::optional<std::string> name;  // looked for in the names of patients who allow lookup
};

// GET /api/mesh/qr and GET /mesh/qr
struct MeshQrParams {
  std::optional<std::string> name;  // put into the join credential of the QR code
  std::optional<std::string> role;
};

// GET /api/public/handoff/{id}/export and GET /api/public/handoff/{id}/ccda
struct HandoffExportParams {
  std::string handoff;  // the discharge handoff credential that allows the export
  std::optional<std::string> lang;
};

// GET /ws/{client_id}
struct SocketJoinParams {
  std::optional<std::string> join;  // the device's field session credential
};

// PUT /api/patients/{id}/status
struct PatientStatusParams {
  std::string status;
};

// POST /api/patients/{id}/attachments
struct AttachmentUploadParams {
  std::string filename;  // the attachment's name; the body is its bytes
};

// GET /api/patients/{id}/export
struct PatientExportParams {
  std::optional<std::string> lang;
};

// GET and POST /api/ward/config
struct WardConfigParams {
  std::optional<std::string> id;
};

// GET /api/inventory/activity
struct ActivityParams {
  std::optional<std::uint64_t> limit;  // how many of the latest entries to return
};

template <>
struct Record<PublicLookupParams> {
  static constexpr std::string_view name = "PublicLookupParams";
  static constexpr auto fields = std::tuple{optional("name", &PublicLookupParams::name)};
};

template <>
struct Record<MeshQrParams> {
  static constexpr std::string_view name = "MeshQrParams";
  static constexpr auto fields = std::tuple{
      optional("name", &MeshQrParams::name),
      optional("role", &MeshQrParams::role),
  };
};

template <>
struct Record<HandoffExportParams> {
  static constexpr std::string_view name = "HandoffExportParams";
  static constexpr auto fields = std::tuple{
      required("handoff", &HandoffExportParams::handoff),
      optional("lang", &HandoffExportParams::lang),
  };
};

template <>
struct Record<SocketJoinParams> {
  static constexpr std::string_view name = "SocketJoinParams";
  static constexpr auto fields = std::tuple{optional("join", &SocketJoinParams::join)};
};

template <>
struct Record<PatientStatusParams> {
  static constexpr std::string_view name = "PatientStatusParams";
  static constexpr auto fields = std::tuple{required("status", &PatientStatusParams::status)};
};

template <>
struct Record<AttachmentUploadParams> {
  static constexpr std::string_view name = "AttachmentUploadParams";
  static constexpr auto fields = std::tuple{required("filename", &AttachmentUploadParams::filename)};
};

template <>
struct Record<PatientExportParams> {
  static constexpr std::string_view name = "PatientExportParams";
  static constexpr auto fields = std::tuple{optional("lang", &PatientExportParams::lang)};
};

template <>
struct Record<WardConfigParams> {
  static constexpr std::string_view name = "WardConfigParams";
  static constexpr auto fields = std::tuple{optional("id", &WardConfigParams::id)};
};

template <>
struct Record<ActivityParams> {
  static constexpr std::string_view name = "ActivityParams";
  static constexpr auto fields = std::tuple{optional("limit", &ActivityParams::limit)};
};

}  // namespace kivo::records
