// Route texts and data files the plan tests share: a London to Paris flight in both sources.
#pragma once

#include <string>

#include "tests/unit/plans/plan_harness.h"

namespace kovenet::plans::test {

// A route list line laid out in the CDU's columns: name (8), lat "N51 30.9", lon " W001 00.3".
inline std::string CduLine(const std::string& name, const char* lat, const char* lon, const char* heading,
                           const char* leg, const char* alt)
{
    // Names under 8 characters are padded with spaces, so "CPT" becomes "CPT     ". Longer names
    // are kept whole.
    std::string n = name;
    if (n.size() < 8)
        n.resize(8, ' ');
    // For example, CduLine("CPT", "N51 30.9", "W001 00.3", "275", "12.4", "6000") gives "CPT
    // ,N51 30.9, W001 00.3, 275, 12.4,x,x, 6000" plus CR LF. The fields after the name are
    // latitude, longitude, heading, leg, two x columns and altitude.
    return n + "," + lat + ", " + lon + ", " + heading + ", " + leg + ",x,x, " + alt + "\r\n";
}

inline std::string CduRoute(const std::string& routeLines, const char* callsign = "//BAW12",
                            const char* cruise = "35000")
{
    // The origin and destination are fixed at EGLL and LFPG, followed by two position lines, then
    // the route lines between [routelist] and [end].
    return std::string("[pmcdu]\r\norig=EGLL\r\ndest=LFPG\r\ncrzalt=") + cruise + "\r\ncallsign=" + callsign +
           "\r\nN51 28.6 W000 27.7\r\nN49 00.6 E002 32.9\r\n[routelist]\r\n" + routeLines + "[end]\r\n";
}

inline std::string CduRouteLines()
{
    // LONGNAME fills all 8 name columns exactly, and the last entry has a negative altitude.
    return CduLine("CPT", "N51 30.9", "W001 00.3", "275", "12.4", "6000") +
           CduLine("DVR", "N51 09.7", "E001 21.6", "120", "90.0", "24000") +
           CduLine("LONGNAME", "N51 09.7", "E001 21.6", "120", "90.0", "24000") +
           CduLine("ABNUR", "N50 00.0", "E002 00.0", "140", "60.6", "-50");
}

inline std::string ProsimHeader(const char* orig = "EGLL", const char* dest = "LFPG", const char* cruise = "35000",
                                const char* flight = "BAW304")
{
    // Each value sits quoted on the line after its heading line. The route entries follow the
    // final column heading.
    return std::string("origin,destination\r\n\"") + orig + "\",\"" + dest + "\"\r\ncruiseLevel\r\n\"" + cruise +
           "\"\r\nflightNumber\r\n\"" + flight +
           "\"\r\ndisplayString,distance,heading,altitude,speed,type,latitude,longitude\r\n";
}

inline std::string ProsimEntry(const char* name, const char* leg, const char* heading, const char* alt,
                               const char* lat, const char* lon)
{
    // Speed and type are fixed at "250" and "FIX". The other columns come from the arguments, in
    // the same order as the heading.
    return std::string("\"") + name + "\",\"" + leg + "\",\"" + heading + "\",\"" + alt + "\",\"250\",\"FIX\",\"" +
           lat + "\",\"" + lon + "\"\r\n";
}

inline std::string ProsimRoute()
{
    // The route starts and ends with the airport entries and includes runway names, a name in
    // parentheses, and two entries filled with 1s.
    return ProsimHeader() + ProsimEntry("EGLL", "0", "0", "83", "51.4775", "-0.461389") +
           ProsimEntry("RW27L", "0", "271", "83", "51.4775", "-0.4335") +
           ProsimEntry("CPT", "12", "275", "6000", "51.515", "-1.005") +
           ProsimEntry("(INTC)", "3", "270", "7000", "51.5", "-1.1") +
           ProsimEntry("ABNUR", "60.6", "140", "-50", "50.0", "2.0") +
           ProsimEntry("LONGNAME", "1", "1", "1", "1", "1") +
           ProsimEntry("LFOB", "1", "1", "1", "1", "1") +
           ProsimEntry("RW26L", "5", "266", "392", "49.0253", "2.525") +
           ProsimEntry("LFPG", "0", "0", "392", "49.009722", "2.547778");
}

inline void PutAirports(Harness& h)
{
    // The records are in code order, EGLL, KJFK and LFPG, as AirportRecord requires.
    h.PutExe("Airports.fsm", AirportRecord("EGLL", 51.4775f, -0.461389f, 83) +
                                 AirportRecord("KJFK", 40.639751f, -73.778925f, 13) +
                                 AirportRecord("LFPG", 49.009722f, 2.547778f, 392));
}

}  // namespace kovenet::plans::test
