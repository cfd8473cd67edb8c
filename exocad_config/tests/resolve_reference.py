#!/usr/bin/env python3
"""Independent resolution of a work-parameter database with xml.etree.

Prints the same canonical dump as the C++ test's dump of ExocadConfig, and
with --count the number of elements of each name. Only handles documents that
give ids as attributes and other values as child elements or attributes."""
import struct
import sys
import xml.etree.ElementTree as ET


def local(tag):
    return tag.rsplit('}', 1)[-1].rsplit(':', 1)[-1]


def child(e, name):
    for c in e:
        if local(c.tag) == name:
            return c
    return None


def children(e, name):
    return [c for c in e if local(c.tag) == name]


def text_of(e):
    return (e.text or '').strip() if e is not None else None


def scalar(e, name):
    if name in e.attrib:
        return e.attrib[name]
    c = child(e, name)
    return None if c is None else text_of(c)


def f32(t):
    return '%08x' % struct.unpack('<I', struct.pack('<f', float(t)))[0] if t is not None else '-'


def by_name(elems):
    out = {}
    for e in elems:
        out[scalar(e, 'ShortName')] = e  # the later one wins
    return out


def flags(wt):
    names = ['ExcludeInMultiDieMode', 'AutoConnector', 'ConnectorPossible',
             'SeparateGingivaScanPossible', 'RequiresAdvancedModule', 'ImplantPossible']
    return ''.join('1' if scalar(wt, n) in ('true', '1') else '0' for n in names)


def numeric_line(d, ov):
    dv, mn, mx = scalar(d, 'DefaultValue'), scalar(d, 'MinValue'), scalar(d, 'MaxValue')
    for o in ov:
        if scalar(o, 'Value') is not None:
            dv = scalar(o, 'Value')
        if scalar(o, 'MaxValue') is not None:
            mx = scalar(o, 'MaxValue')
        if scalar(o, 'MinValue') is not None:
            mn = scalar(o, 'MinValue')
    return (scalar(d, 'ShortName'), dv, mn, mx, scalar(d, 'StepSize'))


def content_int(e):
    kids = list(e)
    t = text_of(kids[0]) if kids else text_of(e)
    return t if t else None


def main():
    root = ET.parse(sys.argv[-1]).getroot()
    if '--count' in sys.argv:
        counts = {}
        for e in root.iter():
            counts[local(e.tag)] = counts.get(local(e.tag), 0) + 1
        for k in sorted(counts):
            print(k, counts[k])
        return
    mats = child(root, 'Materials')
    wts = child(root, 'WorkTypes')
    nps = child(wts, 'NumericParameters')
    numeric = by_name(children(nps, 'NumericParameter'))
    enum = by_name(children(nps, 'NumericParameterEnumerative'))
    textual = by_name(children(child(wts, 'TextualParameters'), 'TextualParameter'))
    catalogue = by_name(children(child(mats, 'MaterialList'), 'Material'))
    images = {}
    for img in children(child(mats, 'MaterialImages'), 'MaterialImage'):
        images[scalar(img, 'Name')] = scalar(img, 'Base64Content')

    for wt in children(child(wts, 'WorkTypeList'), 'WorkType'):
        print('WT %s %s' % (scalar(wt, 'ShortName'), flags(wt)))
        for e in children(child(wt, 'WorkTypeTextualParameters'), 'WorkTypeTextualParameter'):
            d = textual.get(e.attrib.get('ParamId'))
            if d is None:
                continue
            v = scalar(e, 'Value')
            print(' TP %s=%s' % (scalar(d, 'ShortName'), scalar(d, 'DefaultValue') if v is None else v))
        wnp = child(wt, 'WorkTypeNumericParameters')
        N, E = [], []
        if wnp is not None:
            for e in children(wnp, 'WorkTypeNumericParameter'):
                d = numeric.get(e.attrib.get('ParamId'))
                if d is not None:
                    N.append(numeric_line(d, [e]))
            for e in children(wnp, 'WorkTypeNumericParameterEnumerative'):
                d = enum.get(e.attrib.get('ParamId'))
                if d is not None:
                    v = content_int(e)
                    E.append((scalar(d, 'ShortName'), v if v is not None else scalar(d, 'DefaultValue')))
        for m in children(child(wt, 'MaterialList'), 'Material'):
            g = catalogue.get(m.attrib.get('Id'))
            if g is None:
                continue
            print(' M %s' % scalar(g, 'ShortName'))
            mp = child(g, 'MaterialParameters')
            if mp is not None:
                mpv = child(child(mp, 'MaterialParameter'), 'MaterialParameterValues')
                vals = child(mpv, 'Values')
                if vals is not None:
                    print('  C Default:' + '|'.join(text_of(v) for v in children(vals, 'Value')))
                for c in children(mpv, 'MaterialParameterCategory'):
                    print('  C %s:' % scalar(c, 'ShortName') +
                          '|'.join(text_of(v) for v in children(child(c, 'Values'), 'Value')))
            mnp = child(m, 'MaterialNumericParameters')
            if mnp is None:
                print('  N absent')
                print('  E absent')
                continue
            ovs = children(mnp, 'MaterialNumericParameter')
            if not N:
                print('  N absent')
            for (name, dv, mn, mx, st) in N:
                first = [o for o in ovs if o.attrib.get('ParamId') == name][:1]
                _, dv2, mn2, mx2, _ = numeric_line_from(dv, mn, mx, first)
                print('  N %s %s %s %s %s' % (name, f32(dv2), f32(mn2), f32(mx2), f32(st)))
            eovs = children(mnp, 'MaterialNumericParameterEnumerative')
            if not E:
                print('  E absent')
            for (name, dv) in E:
                first = [o for o in eovs if o.attrib.get('ParamId') == name][:1]
                if first and content_int(first[0]) is not None:
                    dv = content_int(first[0])
                print('  E %s %d' % (name, int(dv)))
    for k in sorted(images):
        print('IMG %s %s' % (k, images[k]))


def numeric_line_from(dv, mn, mx, ovs):
    for o in ovs:
        if scalar(o, 'Value') is not None:
            dv = scalar(o, 'Value')
        if scalar(o, 'MaxValue') is not None:
            mx = scalar(o, 'MaxValue')
        if scalar(o, 'MinValue') is not None:
            mn = scalar(o, 'MinValue')
    return (None, dv, mn, mx, None)


if __name__ == '__main__':
    main()
