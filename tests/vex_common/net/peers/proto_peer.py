#!/usr/bin/python3
"""Independent check of the rendezvous codec with python3-protobuf.

  proto_peer.py gen GEN_DIR OUT      one envelope per alternative (and per
                                     nested oneof member), every field set
  proto_peer.py check GEN_DIR A B    every envelope in B parses and equals
                                     the one at the same place in A

GEN_DIR holds rendezvous_pb2.py (protoc --python_out). Files hold envelopes
as 4-byte little-endian length + bytes."""
import sys

from google.protobuf import descriptor as D


def frames(path):
    data = open(path, "rb").read()
    out, i = [], 0
    while i < len(data):
        n = int.from_bytes(data[i:i + 4], "little")
        out.append(data[i + 4:i + 4 + n])
        i += 4 + n
    return out


def value_for(field, k):
    t = field.type
    n = field.number
    if t == D.FieldDescriptor.TYPE_INT32:
        return -(n + k)  # negative: the ten-byte form
    if t == D.FieldDescriptor.TYPE_INT64:
        return (1 << 62) + n
    if t == D.FieldDescriptor.TYPE_BOOL:
        return True
    if t == D.FieldDescriptor.TYPE_STRING:
        return "s%d-\u00e9\u4e2d" % n
    if t == D.FieldDescriptor.TYPE_BYTES:
        return bytes([0, 255, n])
    raise ValueError(t)


def fill(msg, oneof_pick):
    for field in msg.DESCRIPTOR.fields:
        oneof = field.containing_oneof
        if oneof is not None and oneof.fields[oneof_pick % len(oneof.fields)] is not field:
            continue
        if field.type == D.FieldDescriptor.TYPE_MESSAGE:
            fill(getattr(msg, field.name), oneof_pick)
        elif field.label == D.FieldDescriptor.LABEL_REPEATED:
            getattr(msg, field.name).extend([value_for(field, 0), value_for(field, 1)[:0]])
        else:
            setattr(msg, field.name, value_for(field, 0))


def main():
    mode, gen = sys.argv[1], sys.argv[2]
    sys.path.insert(0, gen)
    import rendezvous_pb2 as pb

    if mode == "gen":
        out = bytearray()
        for alt in pb.RendezvousEnvelope.DESCRIPTOR.oneofs_by_name["alternative"].fields:
            for pick in (0, 1):
                env = pb.RendezvousEnvelope()
                fill(getattr(env, alt.name), pick)
                b = env.SerializeToString()
                out += len(b).to_bytes(4, "little") + b
        open(sys.argv[3], "wb").write(out)
        return 0

    want, got = frames(sys.argv[3]), frames(sys.argv[4])
    if len(want) != len(got):
        print("count differs: %d vs %d" % (len(want), len(got)))
        return 1
    for i, (w, g) in enumerate(zip(want, got)):
        a, b = pb.RendezvousEnvelope(), pb.RendezvousEnvelope()
        a.ParseFromString(w)
        b.ParseFromString(g)
        if a != b:
            print("envelope %d differs:\n%s\nvs\n%s" % (i, a, b))
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
