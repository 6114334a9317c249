# The .ipuexe package: one message whose root is an Application. Fields are declared in the order
# of their places in each struct, so the schema compiler assigns exactly the layout the loader
# expects; do not reorder or insert fields.

@0x9046567b0650f6fd;

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("ipuexe");

struct Application {
  schemaVersion @0 :UInt32;
  tileMemoryBase @1 :UInt32;
  tileMemorySize @2 :UInt32;
  compilerVersion @3 :Text;
  target @4 :Text;
  tiles @5 :List(TileImage);
  inputs @6 :List(Binding);
  outputs @7 :List(Binding);
  weights @8 :List(Binding);
  hostExchange @9 :HostExchange;
  entryPoints @10 :List(EntryPoint);
  deviceConfigWrites @11 :List(DeviceConfigWrite);
}

struct TileImage {
  physicalTile @0 :UInt32;
  entryPoint @1 :UInt32;
  commandAddress @2 :UInt32;
  diagnosticAddress @3 :UInt32;
  segments @4 :List(Segment);
}

struct Segment {
  address @0 :UInt32;
  memorySize @1 :UInt32;
  flags @2 :UInt32;
  data @3 :Data;
}

struct Binding {
  name @0 :Text;
  dtype @1 :Text;
  shape @2 :List(UInt32);
  slices @3 :List(RegionSlice);
}

struct RegionSlice {
  tile @0 :UInt32;
  tileAddress @1 :UInt32;
  fileOffset @2 :UInt64;
  size @3 :UInt64;
}

struct HostExchange {
  startupMark @0 :UInt32;
  commandPage @1 :UInt32;
  commandOffset @2 :UInt64;
  pages @3 :List(HostPage);
  attachOrder @4 :List(UInt32);
  calls @5 :List(HostCall);
}

struct HostPage {
  index @0 :UInt32;
  size @1 :UInt64;
}

struct HostCall {
  command @0 :UInt32;
  phases @1 :UInt32;
  invocations @2 :UInt32 = 1;
  name @3 :Text;
  inputs @4 :List(HostSlice);
  outputs @5 :List(HostSlice);
  inputBatchEnds @6 :List(UInt32);
  outputBatchEnds @7 :List(UInt32);
}

struct HostSlice {
  page @0 :UInt32;
  pageOffset @1 :UInt64;
  fileOffset @2 :UInt64;
  size @3 :UInt64;
}

struct EntryPoint {
  command @0 :UInt32;
  externalSyncs @1 :UInt32;
  name @2 :Text;
}

struct DeviceConfigWrite {
  offset @0 :UInt32;
  value @1 :UInt32;
}
