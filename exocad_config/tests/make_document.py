#!/usr/bin/env python3
"""Writes a synthetic work-parameter database of the built-in document's
shape and size (about 839,000 bytes) to the path given, for tests and the
benchmark. Deterministic: the same bytes on every run."""
import base64
import random
import sys

rng = random.Random(10)
out = []
w = out.append

NUM = ['P%02d' % i for i in range(73)]
ENUM = ['E%02d' % i for i in range(14)]
TEXT = ['T%02d' % i for i in range(12)]
MATS = ['NV_MAT_%02d' % i for i in range(36)]
IMGS = ['IMG_%02d.png' % i for i in range(23)]


def main(path):
    w('\ufeff<?xml version="1.0" encoding="utf-8"?>\n<WorkParameterDB>\n  <Name>Norvik</Name>\n  <Materials>\n')
    w('    <MaterialSortOrderRaw>\n' + ''.join('\t\t%s\n' % m for m in MATS) + '    </MaterialSortOrderRaw>\n')
    w('    <MaterialProperties>\n      <MaterialProperty>\n        <ShortName>Color</ShortName>\n'
      '      </MaterialProperty>\n    </MaterialProperties>\n    <MaterialList>\n')
    for i, m in enumerate(MATS):
        w('      <Material>\n        <ShortName>%s</ShortName>\n        <ImageName>%s</ImageName>\n' % (m, IMGS[i % 23]))
        if i % 2 == 0:
            w('        <MaterialParameters>\n          <MaterialParameter MatPropId="Color">\n'
              '            <MaterialParameterValues>\n')
            for fam in 'ABCD':
                w('              <MaterialParameterCategory>\n                <ShortName>%s</ShortName>\n'
                  '                <Values>\n' % fam)
                for k in range(1, 4):
                    w('                  <Value>%s%d</Value>\n' % (fam, k))
                w('                </Values>\n              </MaterialParameterCategory>\n')
            w('            </MaterialParameterValues>\n            <DefaultValue>A1</DefaultValue>\n'
              '          </MaterialParameter>\n        </MaterialParameters>\n')
        w('        <CompatibleMaterialNames>\n          <MaterialId>%s</MaterialId>\n'
          '        </CompatibleMaterialNames>\n      </Material>\n' % MATS[(i + 1) % 36])
    w('    </MaterialList>\n    <MaterialListLayout>\n      <Columns>2</Columns>\n      <RowHeight>135</RowHeight>\n'
      '      <ShowMaterialName>true</ShowMaterialName>\n    </MaterialListLayout>\n    <MaterialImages>\n')
    for name in IMGS:
        blob = bytes([137, 80, 78, 71]) + bytes(rng.randrange(256) for _ in range(4700))
        w('      <MaterialImage>\n        <Name>%s</Name>\n        <Base64Content>%s</Base64Content>\n'
          '      </MaterialImage>\n' % (name, base64.b64encode(blob).decode()))
    w('    </MaterialImages>\n  </Materials>\n  <WorkTypes>\n    <NumericParameters>\n')
    for e in ENUM:
        w('      <NumericParameterEnumerative>\n        <ShortName>%s</ShortName>\n        <HiddenFromUser>false'
          '</HiddenFromUser>\n        <AdvancedParameter>true</AdvancedParameter>\n        <DefaultValue>1'
          '</DefaultValue>\n        <PossibleValues>\n' % e)
        for k in range(3):
            w('          <Value Keyword="K%d">%d</Value>\n' % (k, k))
        w('        </PossibleValues>\n      </NumericParameterEnumerative>\n')
    for n in NUM:
        w('      <NumericParameter>\n        <ShortName>%s</ShortName>\n        <HiddenFromUser>false</HiddenFromUser>'
          '\n        <AdvancedParameter>false</AdvancedParameter>\n        <DefaultValue>0.05</DefaultValue>\n'
          '        <MinValue>-0.05</MinValue>\n        <MaxValue>2</MaxValue>\n        <StepSize>0.005</StepSize>\n'
          '        <Unit>mm</Unit>\n      </NumericParameter>\n' % n)
    w('    </NumericParameters>\n    <TextualParameters>\n')
    for t in TEXT:
        w('      <TextualParameter>\n        <ShortName>%s</ShortName>\n        <HiddenFromUser>false</HiddenFromUser>'
          '\n        <AdvancedParameter>false</AdvancedParameter>\n        <DependentParameterList />\n'
          '        <TextualParameterValues>\n          <Values>\n            <Value>true</Value>\n'
          '            <Value>false</Value>\n          </Values>\n        </TextualParameterValues>\n'
          '        <DefaultValue>false</DefaultValue>\n      </TextualParameter>\n' % t)
    w('    </TextualParameters>\n    <WorkTypeList>\n')
    for i in range(28):
        nums = rng.sample(NUM, 14)
        w('      <WorkType>\n        <ShortName>WT%02d</ShortName>\n        <ExcludeInMultiDieMode>true'
          '</ExcludeInMultiDieMode>\n        <AutoConnector>false</AutoConnector>\n        <ConnectorPossible>true'
          '</ConnectorPossible>\n        <SeparateGingivaScanPossible>true</SeparateGingivaScanPossible>\n'
          '        <WorkTypeNumericParameters>\n' % i)
        for n in nums:
            w('          <WorkTypeNumericParameter ParamId="%s" />\n' % n)
        w('          <WorkTypeNumericParameterEnumerative ParamId="%s">\n            <DefaultValue>2</DefaultValue>\n'
          '          </WorkTypeNumericParameterEnumerative>\n' % ENUM[i % 14])
        w('        </WorkTypeNumericParameters>\n        <MaterialList>\n')
        for m in rng.sample(MATS, 14):
            w('          <Material Id="%s">\n            <MaterialNumericParameters>\n' % m)
            for n in nums[:6]:
                w('              <MaterialNumericParameter ParamId="%s">\n                <Value>0.0700000000000001'
                  '</Value>\n              </MaterialNumericParameter>\n' % n)
            w('            </MaterialNumericParameters>\n            <MaterialTextualParameters>\n')
            for t in TEXT[:3]:
                w('              <MaterialTextualParameter ParamId="%s">\n                <Value>false</Value>\n'
                  '              </MaterialTextualParameter>\n' % t)
            w('            </MaterialTextualParameters>\n          </Material>\n')
        w('        </MaterialList>\n        <RequiresAdvancedModule>false</RequiresAdvancedModule>\n'
          '        <ImplantPossible>false</ImplantPossible>\n        <WorkTypeTextualParameters>\n')
        for t in TEXT[:4]:
            w('          <WorkTypeTextualParameter ParamId="%s" />\n' % t)
        w('        </WorkTypeTextualParameters>\n      </WorkType>\n')
    w('    </WorkTypeList>\n  </WorkTypes>\n  <TreatmentParameterList>\n')
    for tp, vals in (('ToothColor', ['---', 'A1', 'A2']), ('AntagonistType', ['MushBite', 'RegisteredJaws'])):
        w('    <TreatmentParameter>\n      <ShortName>%s</ShortName>\n      <TreatmentParameterValues>\n'
          '        <TreatmentParameterCategory>\n          <ShortName>Default</ShortName>\n          <Values>\n' % tp)
        for v in vals:
            w('            <Value>%s</Value>\n' % v)
        w('          </Values>\n        </TreatmentParameterCategory>\n      </TreatmentParameterValues>\n'
          '      <DefaultValue>%s</DefaultValue>\n    </TreatmentParameter>\n' % vals[0])
    w('  </TreatmentParameterList>\n</WorkParameterDB>')
    data = ''.join(out).encode('utf-8')
    with open(path, 'wb') as f:
        f.write(data)


if __name__ == '__main__':
    main(sys.argv[1])
