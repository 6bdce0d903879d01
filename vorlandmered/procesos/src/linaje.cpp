// The process connector: one netlink socket, read by a thread of its own and
// drained again by every question, so no fork that came before a question
// is still unread when it is answered.
#include "vorlandmere/procesos/linaje.hpp"

#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vorlandmere/procesos/agentes.hpp"

namespace vorlandmere::procesos {

namespace {

// More than the processes any machine runs: a table this full has lost its
// exits (an overflow) and is emptied.
constexpr std::size_t kMaxFollowed = 1 << 20;

bool subscribe(int fd, bool listen) {
    // A netlink header, the connector's header, then the operation.
    constexpr std::size_t kSize = NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_cn_mcast_op));
    alignas(nlmsghdr) unsigned char request[kSize] = {};
    auto* header = reinterpret_cast<nlmsghdr*>(request);
    header->nlmsg_len = kSize;
    header->nlmsg_type = NLMSG_DONE;
    header->nlmsg_pid = static_cast<uint32_t>(::getpid());
    auto* message = static_cast<cn_msg*>(NLMSG_DATA(header));
    message->id.idx = CN_IDX_PROC;
    message->id.val = CN_VAL_PROC;
    message->len = sizeof(proc_cn_mcast_op);
    const proc_cn_mcast_op op = listen ? PROC_CN_MCAST_LISTEN : PROC_CN_MCAST_IGNORE;
    std::memcpy(message->data, &op, sizeof op);
    return ::send(fd, request, kSize, 0) == static_cast<ssize_t>(kSize);
}

}  // namespace

bool AgentLineage::start(const std::string& proc_root) {
    std::lock_guard lk(mu_);
    if (running_.load()) return true;
    UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_CONNECTOR));
    if (!fd) return false;
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_groups = CN_IDX_PROC;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || !subscribe(fd.get(), true)) return false;
    // A larger buffer rides out a burst of forks between two reads.
    const int size = 4 << 20;
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    socket_ = std::move(fd);
    proc_root_ = proc_root;
    stop_.store(false);
    running_.store(true);
    thread_ = std::thread([this] {
        while (!stop_.load()) {
            pollfd p{socket_.get(), POLLIN, 0};
            if (::poll(&p, 1, 500) <= 0) continue;
            std::lock_guard lk(mu_);
            drain_locked();
        }
    });
    return true;
}

void AgentLineage::stop() {
    if (!running_.exchange(false)) return;
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    std::lock_guard lk(mu_);
    (void)subscribe(socket_.get(), false);
    socket_.reset();
    agents_.clear();
}

void AgentLineage::on_fork(uint32_t parent, uint32_t child) {
    if (auto it = agents_.find(parent); it != agents_.end()) {
        agents_[child] = it->second;
        return;
    }
    // An agent started before the follower, or by a program it does not
    // follow: its own children are the first it learns of.
    if (auto agent = agent_program_of(parent, proc_root_)) {
        agents_[parent] = *agent;
        agents_[child] = std::move(*agent);
    }
}

void AgentLineage::drain_locked() {
    alignas(nlmsghdr) char buf[16384];
    for (;;) {
        const ssize_t got = ::recv(socket_.get(), buf, sizeof buf, 0);
        if (got < 0) {
            // Lost events may have been exits: the table no longer says
            // who is alive, and what it holds could name reused pids.
            if (errno == ENOBUFS) {
                agents_.clear();
                continue;
            }
            return;
        }
        int len = static_cast<int>(got);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
            if (h->nlmsg_len < NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_event))) continue;
            const auto* msg = static_cast<const cn_msg*>(NLMSG_DATA(h));
            if (msg->id.idx != CN_IDX_PROC || msg->id.val != CN_VAL_PROC) continue;
            proc_event ev;
            std::memcpy(&ev, msg->data, sizeof ev);
            if (ev.what == proc_event::PROC_EVENT_FORK) {
                // A new thread is no new process.
                if (ev.event_data.fork.child_pid == ev.event_data.fork.child_tgid)
                    on_fork(static_cast<uint32_t>(ev.event_data.fork.parent_tgid),
                            static_cast<uint32_t>(ev.event_data.fork.child_tgid));
            } else if (ev.what == proc_event::PROC_EVENT_EXIT) {
                if (ev.event_data.exit.process_pid == ev.event_data.exit.process_tgid)
                    agents_.erase(static_cast<uint32_t>(ev.event_data.exit.process_tgid));
            }
        }
        if (agents_.size() > kMaxFollowed) agents_.clear();
    }
}

std::optional<std::string> AgentLineage::agent_of(uint32_t pid) {
    if (!running_.load()) return std::nullopt;
    std::lock_guard lk(mu_);
    if (!socket_) return std::nullopt;
    drain_locked();
    const auto it = agents_.find(pid);
    if (it == agents_.end()) return std::nullopt;
    return it->second;
}

std::size_t AgentLineage::size() {
    std::lock_guard lk(mu_);
    return agents_.size();
}

AgentLineage& agent_lineage() {
    static AgentLineage lineage;
    return lineage;
}

}  // namespace vorlandmere::procesos
