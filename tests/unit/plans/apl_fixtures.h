// Data files for Radar Contact plan tests: runways, frequencies, gates, transition altitudes.
#pragma once

#include <string>

#include "tests/unit/plans/plan_harness.h"
#include "tests/unit/plans/route_fixtures.h"

namespace kovenet::plans::test {

// Six records for three airports; the golden test expects this string to be logged as 240 bytes
// holding 6 runways. The KJFK record is at neither end of the EGLL to LFPG route.
inline std::string RunwayDb()
{
    return RunwayRecord("EGLL", "0092", 51.4647f, -0.4867f, 79, 12008, 2, 91) +
           RunwayRecord("EGLL", "0230", 51.47f, -0.47f, 80, 6000, 1, 230) +  // grass: never written
           RunwayRecord("EGLL", "0271", 51.4775f, -0.4335f, 83, 12799, 2, 271) +
           RunwayRecord("KJFK", "0042", 40.62f, -73.78f, 13, 11351, 2, 44) +
           RunwayRecord("LFPG", "0083", 49.02f, 2.51f, 390, 4999, 2, 86) +  // too short
           RunwayRecord("LFPG", "0261", 49.0253f, 2.525f, 392, 13829, 3, 266, "110.35");
}

// EGLL's last column is 0, so the golden plan writes its approach value 119.725 as departure_freq
// 11972.
inline const std::string kF4 =
    "ICAO,Name,ATIS,Del,Gnd,Twr,x,y,App,Dep\r\n"
    "EGLL,Heathrow,128.075,121.975,121.9,118.5,0,0,119.725,0\r\n"
    "LFPG,Paris,128.03,120.05,121.8,119.25,0,0,121.15,125.825\r\n";

inline const std::string kG5 =
    "EGLL,GATE,501,51.4710,-0.4540\r\n"
    "EGLL,PKNE,12,51.4712,-0.4550\r\n"
    "LFPG,GATE,12,49.0100,2.5500\r\n"
    "LFPG,PKNE,3,49.0105,2.5510\r\n";

// Several tests compare exact logs and output against these files, so editing any of them changes
// expectations elsewhere.
inline void PutAplData(Harness& h)
{
    h.PutExe("Rwydat.rws", RunwayDb());
    h.PutExe("F4.CSV", kF4);
    h.PutExe("g5.csv", kG5);
    h.PutExe("MyGates.txt", "LFPG, NE3, G12\r\n");
    h.Put(std::string(kProgram) + "data\\M4.CSV", "EGLL,x,6000\r\nLFPG,y,5050\r\n");
    h.SetAircraft(51.4711, -0.4541);
}

}  // namespace kovenet::plans::test
