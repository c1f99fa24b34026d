// Tar walker (format notes in microtar.h).
#include "lib/microtar/microtar.h"

#include <cstring>

namespace {

// Tar data is laid out in 512-byte blocks: each header is one block and each entry's data is
// padded up to a whole number of blocks.
constexpr uint32_t kBlock = 512;

// Header block layout (POSIX ustar; old GNU headers share the first 345 bytes).
constexpr size_t kName = 0, kNameLen = 100;
// Each constant is a byte offset into the header block, paired with the width of its field.
constexpr size_t kMode = 100, kOwner = 108, kGroup = 116, kIdLen = 8;
constexpr size_t kSize = 124, kMtime = 136, kNumLen = 12;
constexpr size_t kChecksum = 148, kChecksumLen = 8;
constexpr size_t kType = 156;
constexpr size_t kLinkname = 157;
constexpr size_t kMagic = 257;
constexpr size_t kPrefix = 345, kPrefixLen = 155;

// Entries that describe the entry after them.
constexpr char kTypePax = 'x';
constexpr char kTypePaxGlobal = 'g';
constexpr char kTypeLongName = 'L';
constexpr char kTypeLongLink = 'K';

// Bits of tar->overrides, set by pax or long-name entries. They tell parse_header to keep the
// name, link name or size already written into tar->header instead of reading the header block's
// own field.
constexpr uint8_t kOverrideName = 1;
constexpr uint8_t kOverrideLink = 2;
constexpr uint8_t kOverrideSize = 4;

// Rounds up to whole blocks: 1 gives 512, 512 gives 512, 1000 gives 1024, 0 gives 0. It only ever
// sets *overflow, never clears it, so a caller may pass a flag that is already true.
uint32_t round_up_block(uint64_t n, bool* overflow) {
    uint64_t r = (n + kBlock - 1) / kBlock * kBlock;
    if(r > UINT32_MAX) *overflow = true;
    return static_cast<uint32_t>(r);
}

// Parses a numeric field of `len` bytes: optional leading spaces, octal
// digits, then only NULs or spaces; or the base-256 form, flagged by the top
// bit of the first byte. An empty field reads as 0.
bool parse_number(const uint8_t* field, size_t len, int64_t* out) {
    // Base-256 form: bit 0x80 marks it and bit 0x40 gives the sign. A negative value starts from
    // all ones, so the bytes shifted in come out in two's complement.
    if(field[0] & 0x80) {
        bool negative = field[0] & 0x40;
        uint64_t v = negative ? ~uint64_t{0} : 0;
        uint8_t first = negative ? field[0] : field[0] & 0x7F;
        // Everything above the low 63 bits must be sign filler.
        size_t skip = len > 8 ? len - 8 : 0;
        for(size_t i = 0; i < skip; i++) {
            uint8_t filler = negative ? 0xFF : 0x00;
            if((i == 0 ? first : field[i]) != filler) return false;
        }
        for(size_t i = skip; i < len; i++) v = (v << 8) | (i == 0 ? first : field[i]);
        int64_t s = static_cast<int64_t>(v);
        // The top bit of the 64-bit result must match the sign bit; otherwise the value would need
        // more than 63 bits.
        if((s < 0) != negative) return false;
        *out = s;
        return true;
    }
    size_t i = 0;
    while(i < len && field[i] == ' ') i++;
    uint64_t v = 0;
    // Example: "0000644\0" reads as 420. The bound is checked before each multiply, so v * 8 can
    // never wrap.
    for(; i < len && field[i] >= '0' && field[i] <= '7'; i++) {
        if(v > (UINT64_MAX >> 4)) return false;
        v = v * 8 + (field[i] - '0');
    }
    // After the digits only NULs or spaces may follow, so "12 3" is rejected.
    for(; i < len; i++) {
        if(field[i] != '\0' && field[i] != ' ') return false;
    }
    if(v > INT64_MAX) return false;
    *out = static_cast<int64_t>(v);
    return true;
}

// Accepts only values from 0 to UINT32_MAX.
bool parse_u32(const uint8_t* field, size_t len, uint32_t* out) {
    int64_t v = 0;
    if(!parse_number(field, len, &v) || v < 0 || v > UINT32_MAX) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

// Copies a text field of at most `len` bytes (cut at its first NUL).
size_t copy_field(char* dst, const uint8_t* field, size_t len) {
    size_t n = 0;
    while(n < len && field[n] != '\0') n++;
    memcpy(dst, field, n);
    dst[n] = '\0';
    return n;
}

bool is_zero_block(const uint8_t* block) {
    for(uint32_t i = 0; i < kBlock; i++) {
        if(block[i]) return false;
    }
    return true;
}

// An all-blank field is rejected here, since parse_number would read it as 0.
int verify_checksum(const uint8_t* block) {
    const uint8_t* field = block + kChecksum;
    bool empty = true;
    for(size_t i = 0; i < kChecksumLen; i++) {
        if(field[i] != '\0' && field[i] != ' ') empty = false;
    }
    int64_t stored = 0;
    if(empty || !parse_number(field, kChecksumLen, &stored)) return MTAR_EBADCHKSUM;
    // POSIX sums the bytes as unsigned; some old writers summed them signed.
    int64_t sum_unsigned = 0;
    int64_t sum_signed = 0;
    for(uint32_t i = 0; i < kBlock; i++) {
        // The checksum field itself counts as eight spaces. The two sums differ only when the
        // block holds bytes of 0x80 or above.
        uint8_t b = (i >= kChecksum && i < kChecksum + kChecksumLen) ? ' ' : block[i];
        sum_unsigned += b;
        sum_signed += static_cast<int8_t>(b);
    }
    return (stored == sum_unsigned || stored == sum_signed) ? MTAR_ESUCCESS : MTAR_EBADCHKSUM;
}

// The data of these types is not stored in the archive, whatever the size
// field says. Every other type (regular files, unknown types) has its data
// after the header.
bool has_no_data(char type) {
    // A range test on the type character, so it depends on the order of the MTAR_ type constants.
    return type >= MTAR_TLNK && type <= MTAR_TFIFO;
}

// Loops until size bytes have arrived. A zero or over-large count from the read op is a read
// failure, and a negative one is passed on. pos advances chunk by chunk, so it still matches the
// stream if a later chunk fails.
int do_read(mtar_t* tar, void* data, uint32_t size) {
    uint8_t* p = static_cast<uint8_t*>(data);
    uint32_t done = 0;
    while(done < size) {
        int r = tar->ops->read(tar->stream, p + done, size - done);
        if(r < 0) return r;
        if(r == 0 || static_cast<uint32_t>(r) > size - done) return MTAR_EREADFAIL;
        done += static_cast<uint32_t>(r);
        tar->pos += static_cast<uint32_t>(r);
    }
    return MTAR_ESUCCESS;
}

// A positive nonzero result from the seek op becomes MTAR_ESEEKFAIL. pos changes only on success.
int do_seek(mtar_t* tar, uint32_t offset) {
    int r = tar->ops->seek(tar->stream, offset);
    if(r != 0) return r < 0 ? r : MTAR_ESEEKFAIL;
    tar->pos = offset;
    return MTAR_ESUCCESS;
}

// Incremental parser of pax extended header records ("<len> <key>=<value>\n").
// The records of interest are written straight into the walker's header.
class PaxParser {
public:
    explicit PaxParser(mtar_t* tar)
        : tar_(tar) {
    }

    // Stops at the first bad byte; state carries over between calls, so a record may span blocks.
    int feed(const uint8_t* data, uint32_t n) {
        for(uint32_t i = 0; i < n; i++) {
            int r = byte(static_cast<char>(data[i]));
            if(r != MTAR_ESUCCESS) return r;
        }
        return MTAR_ESUCCESS;
    }

    // Succeeds only between records; data that ends inside a record is a malformed header.
    int end() const {
        return (state_ == State::Length && digits_ == 0) ? MTAR_ESUCCESS : MTAR_EBADHEADER;
    }

private:
    enum class State { Length, Keyword, Value };
    enum class Target { None, Path, LinkPath, Size };

    int byte(char c) {
        switch(state_) {
        // Example "11 path=ab\n": length 11 with two digits gives left_ = 8, the length of
        // "path=ab\n".
        case State::Length:
            if(c >= '0' && c <= '9') {
                length_ = length_ * 10 + static_cast<uint32_t>(c - '0');
                // At most seven digits, so length_ stays below ten million.
                if(++digits_ > 7) return MTAR_EBADHEADER;
                return MTAR_ESUCCESS;
            }
            if(c != ' ' || digits_ == 0) return MTAR_EBADHEADER;
            // The length counts the whole record, its digits and space included.
            if(length_ < digits_ + 1 + 3) return MTAR_EBADHEADER; // "k=\n" at least
            left_ = length_ - digits_ - 1;
            key_len_ = 0;
            state_ = State::Keyword;
            return MTAR_ESUCCESS;
        case State::Keyword:
            // Each byte after the space counts down left_; reaching zero inside the keyword means
            // the record had no '='.
            if(--left_ == 0) return MTAR_EBADHEADER; // no '=' before the end
            if(c != '=') {
                // Keys longer than key_ are counted but not stored, so their length matches none
                // of the three keys.
                if(key_len_ < sizeof(key_)) key_[key_len_] = c;
                key_len_++;
                return MTAR_ESUCCESS;
            }
            target_ = Target::None;
            if(is_key("path")) target_ = Target::Path;
            if(is_key("linkpath")) target_ = Target::LinkPath;
            if(is_key("size")) target_ = Target::Size;
            value_len_ = 0;
            size_ = 0;
            state_ = State::Value;
            return MTAR_ESUCCESS;
        case State::Value:
            // The record's last byte must be '\n'; only then is the value applied and the parser
            // reset for the next length.
            if(--left_ == 0) {
                if(c != '\n') return MTAR_EBADHEADER;
                int r = apply();
                state_ = State::Length;
                length_ = 0;
                digits_ = 0;
                return r;
            }
            return value_byte(c);
        }
        return MTAR_EBADHEADER;
    }

    bool is_key(const char* k) const {
        size_t n = strlen(k);
        return key_len_ == n && memcmp(key_, k, n) == 0;
    }

    // Called only for the Path and LinkPath targets.
    char* text_target() {
        return target_ == Target::Path ? tar_->header.name : tar_->header.linkname;
    }

    int value_byte(char c) {
        switch(target_) {
        case Target::None:
            return MTAR_ESUCCESS;
        case Target::Size:
            // A decimal value above UINT32_MAX fails; an empty value sets the size to 0.
            if(c < '0' || c > '9') return MTAR_EBADHEADER;
            size_ = size_ * 10 + static_cast<uint64_t>(c - '0');
            if(size_ > UINT32_MAX) return MTAR_EBADHEADER;
            return MTAR_ESUCCESS;
        case Target::Path:
        case Target::LinkPath:
            if(c == '\0') return MTAR_EBADHEADER;
            // Writes straight into the header's field, at most MTAR_NAME_MAX characters; apply
            // puts the NUL after them.
            if(value_len_ >= MTAR_NAME_MAX) return MTAR_ENAMETOOLONG;
            text_target()[value_len_++] = c;
            return MTAR_ESUCCESS;
        }
        return MTAR_EBADHEADER;
    }

    // When a key repeats, the later record wins.
    int apply() {
        switch(target_) {
        case Target::None:
            break;
        case Target::Size:
            tar_->header.size = static_cast<uint32_t>(size_);
            tar_->overrides |= kOverrideSize;
            break;
        case Target::Path:
        case Target::LinkPath: {
            uint8_t flag = target_ == Target::Path ? kOverrideName : kOverrideLink;
            text_target()[value_len_] = '\0';
            // An empty value cancels the override: the header's own field counts.
            if(value_len_ > 0) {
                tar_->overrides |= flag;
            } else {
                tar_->overrides &= static_cast<uint8_t>(~flag);
            }
            break;
        }
        }
        return MTAR_ESUCCESS;
    }

    mtar_t* tar_;
    State state_ = State::Length;
    Target target_ = Target::None;
    uint32_t length_ = 0;
    uint32_t digits_ = 0;
    uint32_t left_ = 0;
    char key_[16] = {};
    size_t key_len_ = 0;
    size_t value_len_ = 0;
    uint64_t size_ = 0;
};

// Takes in the data of a pax or long-name entry of `size` bytes, which
// starts at the stream's current position.
int read_meta(mtar_t* tar, char type, uint32_t size) {
    // The size is bounded by MTAR_META_MAX before anything is read.
    if(size > MTAR_META_MAX) return MTAR_EBADHEADER;
    PaxParser pax(tar);
    size_t name_len = 0;
    bool name_ended = false;
    char* name = type == kTypeLongName ? tar->header.name : tar->header.linkname;
    uint32_t left = size;
    while(left > 0) {
        // Whole blocks are read, padding included, so afterwards the stream stands at the next
        // header and mtar_foreach needs no seek.
        int r = do_read(tar, tar->block, kBlock);
        if(r != MTAR_ESUCCESS) return r;
        uint32_t n = left < kBlock ? left : kBlock;
        left -= n;
        if(type == kTypePax) {
            r = pax.feed(tar->block, n);
            if(r != MTAR_ESUCCESS) return r;
        } else if(type == kTypeLongName || type == kTypeLongLink) {
            // Only bytes up to the first NUL count; the rest of the data is read and ignored.
            for(uint32_t i = 0; i < n && !name_ended; i++) {
                if(tar->block[i] == '\0') {
                    name_ended = true;
                } else if(name_len >= MTAR_NAME_MAX) {
                    return MTAR_ENAMETOOLONG;
                } else {
                    name[name_len++] = static_cast<char>(tar->block[i]);
                }
            }
        }
    }
    if(type == kTypePax) return pax.end();
    if(type == kTypeLongName || type == kTypeLongLink) {
        // An empty long name is an error, whereas an empty pax path cancels the override.
        if(name_len == 0) return MTAR_EBADHEADER;
        name[name_len] = '\0';
        tar->overrides |= type == kTypeLongName ? kOverrideName : kOverrideLink;
    }
    return MTAR_ESUCCESS;
}

// Fills tar->header from the block just read, keeping whatever the entries
// before it gave as overrides.
int parse_header(mtar_t* tar) {
    const uint8_t* b = tar->block;
    mtar_header_t* h = &tar->header;
    int64_t mtime = 0;
    uint32_t size = 0;
    // The block's own size field must fit 32 bits even when a pax size replaces it.
    if(!parse_u32(b + kMode, kIdLen, &h->mode) || !parse_u32(b + kOwner, kIdLen, &h->owner) ||
       !parse_u32(b + kGroup, kIdLen, &h->group) || !parse_u32(b + kSize, kNumLen, &size) ||
       !parse_number(b + kMtime, kNumLen, &mtime)) {
        return MTAR_EBADHEADER;
    }
    h->mtime = mtime;
    h->type = static_cast<char>(b[kType]);
    if(!(tar->overrides & kOverrideSize)) h->size = size;
    // Entry types without stored data get size 0, even over a pax size.
    if(has_no_data(h->type)) h->size = 0;

    if(!(tar->overrides & kOverrideName)) {
        char* out = h->name;
        // The prefix field exists only in POSIX ustar headers.
        if(memcmp(b + kMagic, "ustar\0", 6) == 0 && b[kPrefix] != '\0') {
            out += copy_field(out, b + kPrefix, kPrefixLen);
            *out++ = '/';
        }
        copy_field(out, b + kName, kNameLen);
    }
    if(!(tar->overrides & kOverrideLink)) copy_field(h->linkname, b + kLinkname, kNameLen);
    // Overrides apply to one header only.
    tar->overrides = 0;
    return MTAR_ESUCCESS;
}

} // namespace

// Reading needs the read and seek ops and writing needs write; an unknown mode fails. All other
// state is zeroed.
int mtar_init(mtar_t* tar, mtar_access access, const mtar_ops* ops, void* stream) {
    if(!tar || !ops) return MTAR_EFAILURE;
    if(access == MTAR_READ && (!ops->read || !ops->seek)) return MTAR_EFAILURE;
    if(access == MTAR_WRITE && !ops->write) return MTAR_EFAILURE;
    if(access != MTAR_READ && access != MTAR_WRITE) return MTAR_EFAILURE;
    memset(tar, 0, sizeof(*tar));
    tar->ops = ops;
    tar->stream = stream;
    tar->access = access;
    tar->open = true;
    return MTAR_ESUCCESS;
}

// The close op is optional.
int mtar_close(mtar_t* tar) {
    if(!tar || !tar->open) return MTAR_EFAILURE;
    tar->open = false;
    tar->data_remaining = 0;
    return tar->ops->close ? tar->ops->close(tar->stream) : MTAR_ESUCCESS;
}

bool mtar_is_open(const mtar_t* tar) {
    return tar && tar->open;
}

mtar_access mtar_access_mode(const mtar_t* tar) {
    return tar ? tar->access : MTAR_READ;
}

// Walks the archive from offset 0. Each ordinary entry's header goes to cb; pax and long-name
// entries fold into the header after them. It returns MTAR_ESUCCESS at a zero block, else the
// first error or nonzero callback result.
int mtar_foreach(mtar_t* tar, mtar_foreach_cb cb, void* context) {
    if(!tar || !cb || !tar->open || tar->access != MTAR_READ) return MTAR_EFAILURE;
    tar->overrides = 0;
    tar->data_remaining = 0;
    int r = do_seek(tar, 0);
    uint32_t header_pos = 0;

    while(r == MTAR_ESUCCESS) {
        // The callback may read all, part or none of the data; a seek happens only when pos is not
        // at the next header.
        if(tar->pos != header_pos) {
            r = do_seek(tar, header_pos);
            if(r != MTAR_ESUCCESS) break;
        }
        r = do_read(tar, tar->block, kBlock);
        if(r != MTAR_ESUCCESS) break;
        // The first zero block ends the walk with success; a stream that ends without one gives
        // MTAR_EREADFAIL.
        if(is_zero_block(tar->block)) break; // end of archive
        r = verify_checksum(tar->block);
        if(r != MTAR_ESUCCESS) break;

        const char type = static_cast<char>(tar->block[kType]);
        int64_t raw_size = 0;
        if(!parse_number(tar->block + kSize, kNumLen, &raw_size) || raw_size < 0) {
            r = MTAR_EBADHEADER;
            break;
        }
        if(type == kTypePax || type == kTypePaxGlobal || type == kTypeLongName || type == kTypeLongLink) {
            bool overflow = raw_size > UINT32_MAX;
            uint32_t span = round_up_block(static_cast<uint64_t>(raw_size), &overflow);
            // Keeps the next header position plus one more block within 32 bits.
            if(overflow || uint64_t{tar->pos} + span > UINT32_MAX - kBlock) {
                r = MTAR_EBADHEADER;
                break;
            }
            header_pos = tar->pos + span;
            // Global pax entries are skipped unparsed. The continue goes back to the loop test, so
            // a read_meta error ends the walk.
            if(type != kTypePaxGlobal) r = read_meta(tar, type, static_cast<uint32_t>(raw_size));
            continue;
        }

        r = parse_header(tar);
        if(r != MTAR_ESUCCESS) break;
        bool overflow = false;
        uint32_t span = round_up_block(tar->header.size, &overflow);
        if(overflow || uint64_t{tar->pos} + span > UINT32_MAX - kBlock) {
            r = MTAR_EBADHEADER;
            break;
        }
        // Example: a header at 0 with size 1000 leaves pos at 512 and span 1024, so the next
        // header is at 1536.
        header_pos = tar->pos + span;
        tar->next_header = header_pos;
        // data_remaining is nonzero only during the callback, so mtar_read_data returns 0 outside
        // it.
        tar->data_remaining = tar->header.size;
        r = cb(tar, &tar->header, context);
        tar->data_remaining = 0;
    }
    tar->data_remaining = 0;
    tar->overrides = 0;
    return r;
}

// Returns the bytes read, and 0 once the entry's data is used up. Example: with 700 left, three
// reads of 512 return 512, 188 and 0.
int mtar_read_data(mtar_t* tar, void* data, uint32_t size) {
    if(!tar || !tar->open || tar->access != MTAR_READ || (!data && size > 0)) return MTAR_EFAILURE;
    uint32_t n = size < tar->data_remaining ? size : tar->data_remaining;
    // Keep the count representable in the result.
    if(n > 0x40000000u) n = 0x40000000u;
    if(n == 0) return 0;
    int r = do_read(tar, data, n);
    if(r != MTAR_ESUCCESS) {
        // After a failed read, the rest of the entry's data is dropped, so later calls return 0.
        tar->data_remaining = 0;
        return r;
    }
    tar->data_remaining -= n;
    return static_cast<int>(n);
}

bool mtar_eof_data(const mtar_t* tar) {
    // A null walker counts as at the end.
    return !tar || tar->data_remaining == 0;
}

// Any other code, including callback results that mtar_foreach passes on, gives "unknown error".
const char* mtar_strerror(int err) {
    switch(err) {
    case MTAR_ESUCCESS:
        return "success";
    case MTAR_EFAILURE:
        return "failure";
    case MTAR_EREADFAIL:
        return "could not read";
    case MTAR_EWRITEFAIL:
        return "could not write";
    case MTAR_ESEEKFAIL:
        return "could not seek";
    case MTAR_EBADCHKSUM:
        return "bad header checksum";
    case MTAR_EBADHEADER:
        return "malformed header";
    case MTAR_ENAMETOOLONG:
        return "name too long";
    default:
        return "unknown error";
    }
}
