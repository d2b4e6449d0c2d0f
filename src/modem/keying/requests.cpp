// The page's keying requests, read as strictly as every other record.

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json_read.hpp"
#include "modem/keying/keying.hpp"

namespace corvane {
namespace {

// Reads the page's CM108 and serial PTT keying requests from JSON through jsonread::Record,
// checked against a declared field list in which only the serial request's line is marked
// required. An absent optional field leaves its member at its default, and the first malformed
// field ends the read with its error. read_into wraps the optional-field steps for the CM108
// request; the serial request spells the same steps out, and read_line_kind maps its line from
// "rts" or "dtr".
template <class T, class Reader>
Result<void> read_into(const jsonread::Record& rec, std::string_view field, Reader reader, T& out) {
    auto v = rec.optional<T>(field, reader);
    if (!v) return std::move(v).take_error();
    // A missing field leaves out untouched, so the request keeps its default.
    if (*v) out = std::move(**v);
    return ok();
}

Result<PttLineKind> read_line_kind(const json& v) {
    if (!v.is_string()) return fail(jsonread::invalid_type(v, "string or map"));
    const auto& s = v.get_ref<const std::string&>();
    if (s == "rts") return PttLineKind::Rts;
    if (s == "dtr") return PttLineKind::Dtr;
    // Matching is exact and case-sensitive: "RTS" is refused with the unknown-variant text.
    return fail(fmt::format("unknown variant `{}`, expected `rts` or `dtr`", s));
}

}  // namespace

Result<Cm108Request> read_cm108_request(const json& value) {
    auto rec = jsonread::Record::read_object(value, "Cm108Request",
                                             {{"path", false},
                                              {"vendorId", false},
                                              {"productId", false},
                                              {"name", false},
                                              {"pin", false}});
    if (!rec) return std::move(rec).take_error();
    Cm108Request r;
    CORVANE_TRY_VOID(read_into(*rec, "path", jsonread::as_string, r.path));
    CORVANE_TRY_VOID(read_into(*rec, "vendorId", jsonread::as_u16, r.vendor_id));
    CORVANE_TRY_VOID(read_into(*rec, "productId", jsonread::as_u16, r.product_id));
    CORVANE_TRY_VOID(read_into(*rec, "name", jsonread::as_string, r.name));
    CORVANE_TRY_VOID(read_into(*rec, "pin", jsonread::as_u8, r.pin));
    return r;
}

Result<PttRequest> read_ptt_request(const json& value) {
    auto rec = jsonread::Record::read_object(
        value, "PttRequest",
        {{"port", false}, {"vendorId", false}, {"productId", false}, {"line", true}});
    if (!rec) return std::move(rec).take_error();
    PttRequest r;
    auto port = rec->optional<std::string>("port", jsonread::as_string);
    if (!port) return std::move(port).take_error();
    // Unlike read_into, these assign the optional itself, so an absent field stores an empty
    // optional.
    r.port = std::move(*port);
    auto vendor = rec->optional<uint16_t>("vendorId", jsonread::as_u16);
    if (!vendor) return std::move(vendor).take_error();
    r.vendor_id = *vendor;
    auto product = rec->optional<uint16_t>("productId", jsonread::as_u16);
    if (!product) return std::move(product).take_error();
    r.product_id = *product;
    // The one required field: its absence fails the whole read.
    auto line = rec->required<PttLineKind>("line", read_line_kind);
    if (!line) return std::move(line).take_error();
    r.line = *line;
    return r;
}

}  // namespace corvane
