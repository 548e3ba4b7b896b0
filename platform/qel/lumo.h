// Lumo packets, tags and connections of the framework.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// One lumo packet: source program, id, source name, time and bytes (copied).
class QelLumoPacket {
public:
    QelLumoPacket(const std::string& srcProgram, int pktid, const std::string& srcname, double time, const char* bytes,
                  int nbytes);
    // The same, taking over bytes (at most INT_MAX of them, else QelException).
    QelLumoPacket(std::string srcProgram, int pktid, std::string srcname, double time, std::vector<char>&& bytes);

    int getPktid() const { return m_pktid; }
    const std::string& getSrcname() const { return m_srcname; }
    const std::string& getSrcProgram() const { return m_srcProgram; }
    double getTime() const { return m_time; }
    int getNbytes() const { return static_cast<int>(m_bytes.size()); }
    const char* getPktBuf() const { return m_bytes.data(); }
    // A malloc'ed copy of the bytes that the caller frees (never null for an empty packet).
    char* getPktBufCopy() const;
    // Parameters by name: "srcname", "src_program" (texts), "nbytes", "pktid" (ints), "time" (double).
    std::string getString(const std::string& key) const;
    int getInt(const std::string& key) const;
    double getDouble(const std::string& key) const;
    // One line: id, source name, time in UTC, size.
    std::string describe() const;

private:
    std::string m_srcProgram;
    int m_pktid;
    std::string m_srcname;
    double m_time;
    std::vector<char> m_bytes;
};

// A connection to a lumo. Errors are QelException and its kinds.
class QelLumoConnection {
public:
    virtual ~QelLumoConnection() = default;
    // Source-name filters: ECMAScript expressions matched against the whole name; an
    // empty reject rejects nothing. An invalid expression throws QelException.
    virtual void select(const std::string& regex) = 0;
    virtual void reject(const std::string& regex) = 0;
    // The next packet after the read position that passes the filters, waiting up to
    // seconds (0 polls). QelTimeoutException when none came, QelEOFException when the
    // connection ended.
    virtual std::shared_ptr<QelLumoPacket> reap_timeout(double seconds) = 0;
    // The same without waiting: null when no packet is there now (where reap_timeout(0)
    // throws QelTimeoutException). QelEOFException when the connection ended.
    virtual std::shared_ptr<QelLumoPacket> reap_ready() = 0;
    // Calls hook with each packet that a reap takes, before the read position is kept past
    // it (and written to the state file), so that what the caller keeps beside the positions
    // can cover the packet by then. The hook must not throw. None by default.
    virtual void onReap(std::function<void(const QelLumoPacket&)> hook) { (void)hook; }
    // Positions the read position so that the next reap yields the packet with the
    // smallest time greater than time (ties: lowest id) among those passing the filters;
    // returns its id. QelLumoPositioningException when there is none.
    virtual int after(double time) = 0;
    // The mirror of after: the packet with the greatest time below time; positions there
    // and returns its id. QelLumoPositioningException when there is none.
    virtual int before(double time) = 0;
    // The packet with the id; QelException when it was evicted or never existed.
    virtual std::shared_ptr<QelLumoPacket> get(int pktid) = 0;
    // Writes a packet (its id is assigned by the lumo); returns the new id.
    virtual int put(std::shared_ptr<QelLumoPacket> packet) = 0;
    // Writes packets[first], packets[first + 1], ... in order as one run, taking the lumo's
    // writers' lock once for many packets where the lumo can; returns how many were written.
    // Never throws: it stops at the first packet that put would refuse or fail on, so that
    // put of that packet says why. A lumo without runs writes none and leaves all to put.
    virtual std::size_t putRun(const std::vector<std::shared_ptr<QelLumoPacket>>& packets, std::size_t first) {
        (void)packets;
        (void)first;
        return 0;
    }
    virtual void close() = 0;
};

// A lumo reached by a tag.
class QelLumoTag {
public:
    virtual ~QelLumoTag() = default;
    // The lumo registered under tag (QelConfig::addLumo) when lumoName is empty, else
    // the lumo at lumoName. QelException when it cannot be opened.
    static std::shared_ptr<QelLumoTag> getQelLumoTag(const std::string& tag, const std::string& lumoName, bool flag);
    // A new connection, mode "read" or "write". Read connections are persistent: one
    // reopened by the same program in the same order resumes where the previous one stopped.
    virtual std::shared_ptr<QelLumoConnection> openPersist(const std::string& mode) = 0;
};
