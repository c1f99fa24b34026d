#pragma once

// The receiving half of a Kermit file transfer, as the co-processor's
// bootloader runs it: normal and extended-length packets, block check type
// 1, control-prefix quoting, one file per transfer. Host code: the
// bootloader model uses it, and tests use it as a peer of the sender.
//
// It answers every packet it accepts with an acknowledgement and every
// damaged one with a NAK; it can also be told to misbehave.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct KermitReceiverConfig {
    uint32_t max_packet_length = 94;       // MAXL announced (LEN value)
    uint32_t max_ext_packet_length = 9024; // MAXLX announced (length field)
    // Misbehaviour, counted in data packets from 1 (0: never).
    uint32_t nak_data_packet = 0;        // answer this data packet with a NAK
    uint32_t wrong_seq_data_packet = 0;  // acknowledge it with a wrong sequence number
    // Replaces the parameters of the Send-Init acknowledgement (raw data
    // field) when not empty.
    std::string init_ack_override;
};

class KermitReceiver {
public:
    enum class State {
        WaitInit,  // nothing received yet
        WaitFile,  // Send-Init acknowledged
        WaitData,  // file header acknowledged
        WaitBreak, // end of file acknowledged
        Done,      // break acknowledged: the transfer is complete
        Failed,    // a protocol error ended the transfer
    };

    explicit KermitReceiver(const KermitReceiverConfig& config = {});

    // Takes bytes from the line; the answers to complete packets are
    // appended to `reply`.
    void feed(const uint8_t* data, size_t length, std::vector<uint8_t>* reply);

    State state() const {
        return state_;
    }
    const std::vector<uint8_t>& file() const {
        return file_;
    }
    const std::string& file_name() const {
        return file_name_;
    }
    // Why the transfer failed (empty while it did not).
    const std::string& error() const {
        return error_;
    }
    // What the sender announced and used.
    uint32_t sender_max_packet_length() const {
        return sender_maxl_;
    }
    uint32_t sender_max_ext_packet_length() const {
        return sender_maxlx_;
    }
    uint32_t data_packets() const {
        return data_packets_;
    }
    // Longest data field of a data packet, and the most file bytes one carried.
    uint32_t longest_data_field() const {
        return longest_data_field_;
    }
    uint32_t most_file_bytes() const {
        return most_file_bytes_;
    }
    // The type letters of the packets accepted, in order ("SFDDZB").
    const std::string& packet_types() const {
        return packet_types_;
    }

private:
    enum class Parse { Mark, Len, Seq, Type, Lenx1, Lenx2, Hcheck, Data, Check };

    void packet_complete(std::vector<uint8_t>* reply);
    void handle(uint8_t seq, uint8_t type, const std::vector<uint8_t>& data, std::vector<uint8_t>* reply);
    void fail(const std::string& why, uint8_t seq, std::vector<uint8_t>* reply);
    bool decode(const std::vector<uint8_t>& data, std::vector<uint8_t>* out);
    void send(uint8_t seq, uint8_t type, const std::string& data, std::vector<uint8_t>* reply);

    KermitReceiverConfig config_;
    State state_ = State::WaitInit;
    Parse parse_ = Parse::Mark;
    uint8_t expected_seq_ = 0;
    uint8_t qctl_ = '#';

    // Packet being parsed.
    bool extended_ = false;
    uint32_t len_field_ = 0;
    uint8_t seq_ = 0;
    uint8_t type_ = 0;
    uint32_t lenx_ = 0;
    uint32_t data_expected_ = 0;
    std::vector<uint8_t> header_; // bytes covered by the header check
    std::vector<uint8_t> data_;

    std::vector<uint8_t> file_;
    std::string file_name_;
    std::string error_;
    std::string packet_types_;
    uint32_t sender_maxl_ = 0;
    uint32_t sender_maxlx_ = 0;
    uint32_t data_packets_ = 0;
    uint32_t longest_data_field_ = 0;
    uint32_t most_file_bytes_ = 0;
};
