#pragma once
// AX.25 frame checks: the FCS (CRC-16/X.25) and the address field.

#include <cstddef>
#include <cstdint>

namespace afsk {

// CRC-16/X.25 of n bytes, complemented, as it is sent (low byte first).
uint16_t ax25_fcs(const uint8_t* bytes, size_t n);
// The last two of the n bytes are the FCS of the others.
bool ax25_fcs_ok(const uint8_t* bytes, size_t n);
// 2..10 well-formed addresses, the last marked, followed by at least one byte.
bool ax25_address_ok(const uint8_t* bytes, size_t n);
// A frame (without FCS) a station could have sent: ax25_address_ok, every
// call sign letters and digits padded with spaces at its end only, a control
// field AX.25 defines, and a protocol byte where the frame type has one.
bool ax25_plausible(const uint8_t* bytes, size_t n);
// A protocol byte AX.25 assigns (or reserves for a layer 3 protocol).
bool ax25_pid_assigned(uint8_t pid);
// ax25_plausible and, where the frame type has a protocol byte, one that
// AX.25 assigns: what any station's frame looks like, whatever its reserved
// bits say.
bool ax25_sendable(const uint8_t* bytes, size_t n);
// What a repaired frame (without FCS) must be on top of ax25_plausible: both
// reserved bits set in every SSID byte, the repeated marks of the
// digipeaters set for a leading run only, and for frames with a protocol
// byte one that AX.25 assigns. A repair that turns noise into a frame
// passing the FCS by chance rarely keeps all of that.
bool ax25_repair_ok(const uint8_t* bytes, size_t n);

// What the information field of a frame (without FCS) holds. `text`: a UI
// frame without layer 3 (as APRS sends) whose information is printable
// ASCII, CR, LF and the bytes 0x1C-0x1F and 0x7F that Mic-E uses; `binary`:
// such a frame with any other byte; `other`: any other frame.
enum class InfoKind { other, text, binary };
InfoKind ax25_info_kind(const uint8_t* bytes, size_t n);
// Of an APRS frame's information: true when it is text but for a few bytes
// (one in eight at most) that are neither text nor part of a UTF-8
// character. Stations send text or binary; a lucky FCS after damage leaves
// text with stray bytes in it.
bool ax25_stray_bytes(const uint8_t* bytes, size_t n);
// False for an APRS frame whose information is an uncompressed position
// report (with or without timestamp) that does not read as one: digits or
// spaces, points and hemisphere letters where the format has them, or a
// position report that opens with a control or binary byte. Any other frame:
// true.
bool ax25_position_ok(const uint8_t* bytes, size_t n);
// False for a UI frame to an APRS destination (a call that opens with "AP")
// whose protocol byte is not APRS's 0xF0: APRS software sends no other.
// Any other frame: true.
bool ax25_aprs_protocol_ok(const uint8_t* bytes, size_t n);

}  // namespace afsk
