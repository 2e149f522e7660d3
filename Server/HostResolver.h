#pragma once

#include <functional>
#include <string>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>

// The name service behind the region table's host names, replaceable so that tests decide when a
// name resolves and to what.
//
// A resolver takes a host name and answers its IPv4 addresses, empty when it does not resolve. It
// may block: it is called at start-up and otherwise only off the game thread, possibly from several
// threads at once.
typedef std::function<std::vector<boost::asio::ip::address_v4>(const std::string& name)> HostResolver;

// Answers through the resolver in force. That is the system's name service, unless the environment
// variable VEMTRA_TEST_HOSTS_FILE names a file: then the file answers, read afresh at each call,
// one "address name..." line per IPv4 address as in a hosts file; a name it does not list does not
// resolve. Any thread.
std::vector<boost::asio::ip::address_v4> resolveHostName(const std::string& name);

// Replaces the resolver in force, for tests. Look-ups already running finish with the old one.
void setHostResolverForTests(const HostResolver& resolver);
